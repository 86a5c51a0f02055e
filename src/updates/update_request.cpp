/*
 * Builds the query of an update request and, when asked, signs it. An endpoint is split into base,
 * path, decoded pairs and fragment; identifying pairs replace those of the same name, signing
 * rewrites the pair list, and href() joins the parts again, so the digest covers the values before
 * they are form-encoded. Signing takes its time from the ts pair, which build_update_query adds
 * when given a device id, so building has to come first.
 */
#include "updates/update_request.h"

#include <algorithm>
#include <set>

#include "common/json/record.h"
#include "common/text.h"
#include "env/url.h"
#include "realtime/signing.h"

namespace velmora::json {

template <>
struct Enumeration<updates::UpdateCheckEntry> {
  static constexpr std::string_view name = "UpdateCheckEntry";
  static constexpr std::size_t first_value = 1;  // 0 is invalid
  // The name at index i belongs to enumerator value i + 1: "startup" is 1, "setting" 2, "periodic"
  // 3. A new enumerator needs its name at the matching position.
  static constexpr std::array<std::string_view, 3> names = {"startup", "setting", "periodic"};
};

}  // namespace velmora::json

namespace velmora::updates {

VELMORA_JSON_ENUMERATION(UpdateCheckEntry)

namespace {

Error request_error(std::string message) { return make_error(ErrorCode::invalid_argument, std::move(message)); }

bool is_signature_pair(std::string_view name) {
  return name == "sign" || name == "keyid" || name == "mysticTime" || name == "pointParam";
}

// One or more ASCII letters, digits or underscores: "a_1" passes, "" and "a-1" fail.
bool valid_key_id(std::string_view key_id) {
  if (key_id.empty()) return false;
  for (const char c : key_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Milliseconds since 1970 have 13 digits from 1000000000000 (September 2001) on. A clock reading
// of 999999999999 passes build_update_query but is refused here.
bool thirteen_digits(std::string_view text) {
  return text.size() == 13 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string UpdateAddress::href() const {
  std::string text = base + "?" + url::serialize_form_pairs(pairs);
  if (fragment.has_value()) text += "#" + *fragment;
  return text;
}

Result<UpdateAddress> build_update_query(std::string_view address, std::string_view version_code,
                                         const std::optional<std::string>& device_id, UpdateCheckEntry entry,
                                         const std::optional<UpdateLogin>& login,
                                         const std::optional<std::int64_t>& now_ms) {
  if (device_id.has_value() && text::is_blank(*device_id)) return request_error("Updater device ID is empty");
  auto parsed = url::parse_url(address);
  if (!parsed.has_value()) return request_error(parsed.error().message);
  const url::ParsedUrl& url = parsed.value();
  UpdateAddress built;
  std::string href = url.href;
  // With both parts present, "/app/update?x=1#top" shrinks to "/app/update?x=1" and then to
  // "/app/update".
  if (url.has_fragment) href = href.substr(0, href.find('#'));
  if (url.has_query) href = href.substr(0, href.find('?'));
  built.base = href;
  built.path = url.path;
  if (url.has_fragment) built.fragment = url.fragment;
  for (auto& [name, value] : url::parse_form_query(url.query)) {
    // Without a device id just ver is replaced, so an id or ts already in the address stays. The
    // comparison is exact: "ID" survives here, and if signing still finds it beside "id", the
    // folded duplicate fails.
    const bool reserved = name == "ver" || (device_id.has_value() && (name == "id" || name == "ts" || name == "entry" ||
                                                                        name == "userid" || name == "fupdate"));
    if (!reserved) built.pairs.emplace_back(std::move(name), std::move(value));
  }
  built.pairs.emplace_back("ver", std::string(version_code));
  if (!device_id.has_value()) return built;
  if (!now_ms.has_value() || *now_ms < 0) return request_error("the system clock is set before 1970-01-01");
  std::string user_id;
  // Anyone not logged in still sends userid, with an empty value.
  if (login.has_value() && login->logged_in && login->user_id.has_value()) {
    user_id = std::string(text::trim_white_space(*login->user_id));
  }
  built.pairs.emplace_back("id", *device_id);
  built.pairs.emplace_back("userid", std::move(user_id));
  built.pairs.emplace_back("ts", std::to_string(*now_ms));
  if (entry == UpdateCheckEntry::setting) built.pairs.emplace_back("fupdate", "true");
  return built;
}

// Pairs are moved out of `address` along the way, so after an error its pair list is not usable
// and the caller has to drop it.
Result<void> sign_request_pairs(UpdateAddress& address, const QueryPairs& context_fields, std::string_view key_id,
                                std::string_view signing_key) {
  std::set<std::string, std::less<>> context_names;
  for (const auto& field : context_fields) context_names.insert(text::ascii_lower(field.first));
  QueryPairs rewritten;
  for (auto& pair : address.pairs) {
    if (!context_names.contains(text::ascii_lower(pair.first))) rewritten.push_back(std::move(pair));
  }
  rewritten.insert(rewritten.end(), context_fields.begin(), context_fields.end());
  address.pairs = std::move(rewritten);

  const auto ts = std::find_if(address.pairs.begin(), address.pairs.end(), [](const auto& p) { return p.first == "ts"; });
  if (ts == address.pairs.end()) return request_error("升级请求缺少时间戳");
  // A copy, because the loop below moves the strings out of address.pairs.
  const std::string timestamp = ts->second;
  if (!valid_key_id(key_id) || !thirteen_digits(timestamp)) return request_error("升级请求 V3 签名配置无效");

  QueryPairs signed_pairs;
  for (auto& pair : address.pairs) {
    // Signature pairs left from an earlier signing go first; otherwise the new keyid would count
    // as a duplicate.
    if (!is_signature_pair(pair.first)) signed_pairs.push_back(std::move(pair));
  }
  signed_pairs.emplace_back("keyid", std::string(key_id));
  signed_pairs.emplace_back("mysticTime", timestamp);
  std::set<std::string, std::less<>> folded;
  for (const auto& pair : signed_pairs) {
    const std::string name = text::ascii_lower(pair.first);
    // Names that differ just in case collide here, and "key" is refused because the digest text
    // ends with its own "key=" part.
    if (name == "key" || !folded.insert(name).second) return request_error("升级请求包含重复或保留的查询参数");
  }
  std::vector<std::string> names;
  std::vector<std::string> digest_parts;
  for (const auto& [name, value] : signed_pairs) {
    names.push_back(name);
    digest_parts.push_back(name + "=" + value + "&");
  }
  // Both lists sort by bytes, but separately: "a" precedes "a1" among the names, while "a1="
  // precedes "a=" among the parts, since '1' is below '='. For id=a, ts=1700000000000 and key id
  // k1 the digest text is "id=a&keyid=k1&mysticTime=1700000000000&ts=1700000000000&key=" plus the
  // signing key.
  std::sort(names.begin(), names.end());
  std::sort(digest_parts.begin(), digest_parts.end());
  std::string point_param;
  for (const auto& name : names) {
    if (!point_param.empty()) point_param.push_back(',');
    point_param += name;
  }
  std::string digest_input;
  for (const auto& part : digest_parts) digest_input += part;
  digest_input += "key=";
  digest_input += signing_key;
  // These two come after the digest is built, so neither is covered by it or listed in pointParam.
  signed_pairs.emplace_back("pointParam", std::move(point_param));
  signed_pairs.emplace_back("sign", realtime::md5_hex(digest_input));
  address.pairs = std::move(signed_pairs);
  return {};
}

// An endpoint that does not parse counts as not gray, without an error.
bool is_gray_update_endpoint(std::string_view update_track, const std::optional<std::string>& endpoint) {
  if (update_track != "direct" || !endpoint.has_value()) return false;
  auto parsed = url::parse_url(*endpoint);
  return parsed.has_value() && parsed.value().path == kGrayUpdatePath;
}

}  // namespace velmora::updates
