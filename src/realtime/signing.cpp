/*
 * Builds, reads, writes, checks and signs the parameters that describe this client to the speech
 * service. assemble_signing_context fills the context, and sign_with_keys turns it into a sorted
 * name=value text, hashes that with the secret at its end and returns the signed parameters.
 * Parameters arriving as JSON go through read_flat, can be held against the host's own context by
 * validate_signed_params, and are put on a URL by write_signed_params_query. The flat JSON writer,
 * the query pairs and the signature fields all walk kContextMembers, so they share one list of
 * names.
 */
#include "realtime/signing.h"

#include <openssl/evp.h>

#include "common/json/record.h"
#include "common/text.h"
#include "env/url.h"

namespace velmora::realtime {
namespace {

using Context = RealtimeTicketSigningContext;

}  // namespace
}  // namespace velmora::realtime

namespace velmora::json {

// These keys must match the names in kContextMembers: read_flat reads the context through this
// list, while write_value writes it through that table, and a name changed in one place only would
// break the round trip. The prefix is pasted before each member name; an empty one addresses the
// owner's direct members.
#define VELMORA_CONTEXT_FIELDS(Owner, prefix)                    \
  required("product", &Owner::prefix product),                   \
  required("appVersion", &Owner::prefix app_version),            \
  required("client", &Owner::prefix client),                     \
  required("mid", &Owner::prefix mid),                           \
  required("vendor", &Owner::prefix vendor),                     \
  required("screen", &Owner::prefix screen),                     \
  required("model", &Owner::prefix model),                       \
  required("imei", &Owner::prefix imei),                         \
  required("network", &Owner::prefix network),                   \
  required("keyfrom", &Owner::prefix keyfrom),                   \
  required("abtest", &Owner::prefix abtest),                     \
  required("vmuuid", &Owner::prefix vmuuid)

template <>
struct Record<realtime::RealtimeTicketSigningContext> {
  static constexpr std::string_view name = "RealtimeTicketSigningContext";
  static constexpr auto fields = std::make_tuple(VELMORA_CONTEXT_FIELDS(realtime::RealtimeTicketSigningContext, ));
};

#undef VELMORA_CONTEXT_FIELDS

}  // namespace velmora::json

namespace velmora::realtime {

VELMORA_JSON_RECORD(RealtimeTicketSigningContext)

namespace {

// The twelve members in their fixed order, as (name, member) for the
// writers that do not go through JSON.
constexpr std::pair<std::string_view, std::string Context::*> kContextMembers[] = {
    {"product", &Context::product}, {"appVersion", &Context::app_version}, {"client", &Context::client},
    {"mid", &Context::mid},         {"vendor", &Context::vendor},          {"screen", &Context::screen},
    {"model", &Context::model},     {"imei", &Context::imei},              {"network", &Context::network},
    {"keyfrom", &Context::keyfrom}, {"abtest", &Context::abtest},          {"vmuuid", &Context::vmuuid},
};

// A token with only its kind set, used for the braces that read_flat puts around the collected
// context keys.
json::Token bracket(json::TokenKind kind) {
  json::Token token;
  token.kind = kind;
  return token;
}

// The flat object: the four own members are read here, every other key goes
// to the context's reader, which takes the twelve it knows.
bool read_flat(json::TokenReader& reader, RealtimeTicketSignedParameters& value) {
  // Only the object form: the web interface never sends the members as a list.
  if (reader.peek().kind != json::TokenKind::begin_object) {
    return reader.fail_invalid_type(reader.next(), "struct RealtimeTicketSignedParameters");
  }
  reader.next();
  // Gathers the context's keys into tokens of their own object, so that the
  // context's reader applies its own rules (types, missing members) to them.
  json::TokenBuffer context_tokens;
  // The input has no nested context object, so one is built: opening brace, the foreign keys with
  // their values, closing brace.
  context_tokens.tokens.push_back(bracket(json::TokenKind::begin_object));
  bool seen[4] = {false, false, false, false};
  constexpr std::string_view own[4] = {"keyid", "mysticTime", "sign", "pointParam"};
  // Remembers the closing brace, so that errors found after the loop still have a token of the
  // real input to point at.
  const json::Token* close = nullptr;
  for (;;) {
    json::Token& token = reader.next();
    if (token.kind == json::TokenKind::end_object) {
      close = &token;
      break;
    }
    if (token.kind != json::TokenKind::key) return reader.fail_invalid_type(token, "a key");
    // 4 is one past the last own member and means that the key belongs to the context.
    std::size_t index = 4;
    for (std::size_t i = 0; i < 4; ++i) {
      if (own[i] == token.text) index = i;
    }
    if (index == 4) {
      context_tokens.tokens.push_back(std::move(token));
      // Copies the member's value, nested or not, token by token.
      std::size_t depth = 0;
      // Runs at least once, so a plain value is copied as one token with the depth still 0. For
      // [1,{"a":2}] the depth goes 1, 2, 1, 0 and the loop ends on the outer closing bracket.
      do {
        json::Token& part = reader.next();
        // Must come before the token is looked at: on broken input the brackets may not balance,
        // and the loop would have no other way out.
        if (reader.failed()) return false;
        // The kind is examined before the token is moved into the buffer.
        if (part.kind == json::TokenKind::begin_object || part.kind == json::TokenKind::begin_array) ++depth;
        if (part.kind == json::TokenKind::end_object || part.kind == json::TokenKind::end_array) --depth;
        context_tokens.tokens.push_back(std::move(part));
      } while (depth > 0);
      continue;
    }
    // Covers the four own members only; a repeated context key is copied along and left to the
    // context's reader.
    if (seen[index]) return reader.fail("duplicate field `" + token.text + "`", token);
    seen[index] = true;
    bool ok = false;
    // The case numbers are positions in own[], so the two must be changed together.
    switch (index) {
      case 0: ok = json::Codec<std::string>::read(reader, value.keyid); break;
      case 1: ok = json::Codec<std::uint64_t>::read(reader, value.mystic_time); break;
      case 2: ok = json::Codec<std::string>::read(reader, value.sign); break;
      default: ok = json::Codec<std::string>::read(reader, value.point_param); break;
    }
    if (!ok) return false;
  }
  context_tokens.tokens.push_back(bracket(json::TokenKind::end_object));
  json::TokenReader context_reader(context_tokens, nullptr);
  // Runs before the check for missing own members, so when a context member and keyid are both
  // missing, the context's error is the one reported. Only its message is carried over, because
  // the tokens it was found in are the collected copy.
  if (!json::read_record(context_reader, value.context)) {
    return reader.fail(context_reader.take_error().message, *close);
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (!seen[i]) return reader.fail("missing field `" + std::string(own[i]) + "`", *close);
  }
  return true;
}

// The query and the signed text both take the time from here, so the service sees the same decimal
// digits that were hashed.
std::string mystic_text(std::uint64_t value) { return std::to_string(value); }

}  // namespace

bool read_value(json::TokenReader& reader, RealtimeTicketSignedParameters& value) { return read_flat(reader, value); }

// Writes the context members first and then the four own ones, the same order as
// signed_params_query_pairs. The time goes out as a JSON number, not as text.
void write_value(json::Writer& writer, const RealtimeTicketSignedParameters& value) {
  writer.begin_object();
  for (const auto& [name, member] : kContextMembers) {
    writer.key(name);
    writer.string(value.context.*member);
  }
  writer.key("keyid");
  writer.string(value.keyid);
  writer.key("mysticTime");
  writer.unsigned_integer(value.mystic_time);
  writer.key("sign");
  writer.string(value.sign);
  writer.key("pointParam");
  writer.string(value.point_param);
  writer.end_object();
}

unsigned abtest_bucket(std::string_view device_id) {
  std::uint32_t h = 0;
  // For "ab" h becomes 97, then 97 * 31 + 98 = 3105, which gives bucket 5. The cast keeps bytes
  // from 0x80 up positive where char is signed; without it, ids with such bytes would land in
  // other buckets. An empty id gives 0.
  for (const char c : device_id) h = h * 31u + static_cast<unsigned char>(c);
  return h % 10u;
}

// The device id fills both imei and vmuuid and also picks the abtest bucket; version "1.2.3" gives
// keyfrom "nimbra.1.2.3.windows". validate_signed_params compares every member, so changing a text
// here makes parameters signed over the former text fail.
RealtimeTicketSigningContext assemble_signing_context(std::string_view device_id, std::string_view version,
                                                      std::string_view screen, std::string_view vendor) {
  Context context;
  context.product = "nimbra";
  context.app_version = std::string(version);
  context.client = "windows";
  context.mid = "windows_x86_64";
  context.vendor = std::string(vendor);
  context.screen = std::string(screen);
  context.model = "x86_64";
  context.imei = std::string(device_id);
  context.network = "wifi";
  context.keyfrom = "nimbra." + std::string(version) + ".windows";
  context.abtest = std::to_string(abtest_bucket(device_id));
  context.vmuuid = std::string(device_id);
  return context;
}

std::string screen_size_text(long long width, long long height) {
  if (width <= 0 || height <= 0) return std::string(kUnknownScreen);
  return std::to_string(width) + "x" + std::to_string(height);
}

// The map supplies the byte order that the signature needs, whatever the order in kContextMembers:
// abtest comes first and vmuuid last.
std::map<std::string, std::string> signing_context_fields(const RealtimeTicketSigningContext& context) {
  std::map<std::string, std::string> fields;
  for (const auto& [name, member] : kContextMembers) {
    if (!(context.*member).empty()) fields.emplace(std::string(name), context.*member);
  }
  return fields;
}

std::string write_signing_context_json(const RealtimeTicketSigningContext& context) { return json::to_text(context); }

std::optional<ServiceCommandError> validate_signed_params(const RealtimeTicketSignedParameters& params,
                                                          const RealtimeTicketSigningContext& context) {
  // Text that is not valid UTF-8 is not tested for white space and counts as blank only when
  // empty.
  auto blank = [](const std::string& text) { return !text::is_valid_utf8(text) ? text.empty() : text::is_blank(text); };
  const bool valid = params.context == context && !blank(params.keyid) && !blank(params.sign) &&
                     !blank(params.point_param) && params.mystic_time != 0;
  if (valid) return std::nullopt;
  // Not retryable, since sending the same parameters again would give the same result.
  return local_error("TICKET_SIGNATURE_INVALID", "实时语音服务签名参数无效，请检查签名配置。", false);
}

// Unlike signing_context_fields this keeps empty values, so the list has sixteen pairs every time.
TextPairs signed_params_query_pairs(const RealtimeTicketSignedParameters& params) {
  TextPairs pairs;
  pairs.reserve(16);
  for (const auto& [name, member] : kContextMembers) pairs.emplace_back(std::string(name), params.context.*member);
  pairs.emplace_back("keyid", params.keyid);
  pairs.emplace_back("mysticTime", mystic_text(params.mystic_time));
  pairs.emplace_back("sign", params.sign);
  pairs.emplace_back("pointParam", params.point_param);
  return pairs;
}

std::string write_signed_params_query(const RealtimeTicketSignedParameters& params, std::string_view url) {
  // The fragment is cut off first, so that a question mark inside it is not taken for the start of
  // a query.
  const std::size_t hash = url.find('#');
  const std::string_view head = url.substr(0, hash);
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  std::string out(head);
  const std::size_t question = head.find('?');
  // "/p" gets "?", "/p?a=1" gets "&", and "/p?" or "/p?a=1&" get nothing because a separator is
  // already there. "/p?a=1#x" thus ends as "/p?a=1&product=...#x".
  if (question == std::string_view::npos) {
    out.push_back('?');
  } else if (question + 1 < head.size() && head.back() != '&') {
    out.push_back('&');
  }
  out += url::serialize_form_pairs(signed_params_query_pairs(params));
  out += fragment;
  return out;
}

std::string md5_hex(std::string_view bytes) {
  // The buffer has room for the largest digest OpenSSL produces; MD5 fills 16 bytes of it, which
  // become 32 characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xAF gives "af".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

RealtimeTicketSignedParameters sign_with_keys(const RealtimeTicketSigningContext& context, std::string_view key_id,
                                              std::string_view secret, std::uint64_t mystic_time) {
  std::map<std::string, std::string> fields = signing_context_fields(context);
  fields.insert_or_assign("keyid", std::string(key_id));
  fields.insert_or_assign("mysticTime", mystic_text(mystic_time));
  // The context's empty values are already gone and the time has at least one digit, so this only
  // drops an empty key id.
  std::erase_if(fields, [](const auto& field) { return field.second.empty(); });
  std::string names;
  std::string text;
  // One pass builds both texts, so point_param lists exactly the names that were hashed, in the
  // same order. They begin "abtest,appVersion," and "abtest=5&appVersion=1.0&" for bucket 5 and
  // version 1.0.
  for (const auto& [name, value] : fields) {
    names += name + ",";
    text += name + "=" + value + "&";
  }
  // The secret's entry is appended after the loop and so stands last, outside the byte order. Its
  // name goes into point_param, but its value goes only into the hashed text and not into the
  // returned parameters.
  names += "key";
  text += "key=" + std::string(secret);
  RealtimeTicketSignedParameters params;
  params.context = context;
  params.keyid = std::string(key_id);
  params.mystic_time = mystic_time;
  params.sign = md5_hex(text);
  params.point_param = std::move(names);
  return params;
}

// Returns every value found, repeats included, so that validate_ticket_v1 can insist on exactly
// one.
std::vector<std::string> ticket_query_values(std::string_view query) {
  std::vector<std::string> values;
  for (auto& [name, value] : url::parse_form_query(query)) {
    if (name == "ticket") values.push_back(std::move(value));
  }
  return values;
}

// The counterpart of ticket_query_values: what remains is compared with the configured address in
// check_ticket_websocket_url.
TextPairs query_pairs_without_ticket(std::string_view query) {
  TextPairs pairs;
  for (auto& pair : url::parse_form_query(query)) {
    if (pair.first != "ticket") pairs.push_back(std::move(pair));
  }
  return pairs;
}

}  // namespace velmora::realtime
