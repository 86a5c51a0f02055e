/*
 * Uploads a log export as a signed multipart form and finds the download address in whatever shape
 * the service answers. The signature covers product, client and time, so the form must send the
 * very texts that were signed. An answer is tried first as a bare address, then as JSON whose
 * "code" is judged before the address is searched for. The readers for codes and messages keep no
 * state and serve the feedback request too.
 */
#include "feedback/log_upload.h"

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "crash_reporting/native_crash.h"
#include "state/service_overrides.h"
#include "store/local_store.h"

#ifndef VELMORA_LOG_UPLOAD_URL
#define VELMORA_LOG_UPLOAD_URL "https://clientlog.velmora.example/client/upload"
#endif
#ifndef VELMORA_LOG_UPLOAD_SECRET
#define VELMORA_LOG_UPLOAD_SECRET ""
#endif

namespace velmora::feedback {
namespace {

// Goes both into the signed text and into the "product" part, so the two cannot drift apart.
constexpr std::string_view upload_product = "tovarine";

std::string unix_ms_text() {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

std::string uuid_hex() {
  std::string id = store::new_uuid_v4();
  std::erase(id, '-');
  return id;
}

// Tests just the first four characters, in lower case, which covers "https" as well. Callers trim
// first, because a leading space would hide the prefix.
bool is_address(std::string_view trimmed) { return trimmed.size() >= 4 && trimmed.substr(0, 4) == "http"; }

std::string trimmed_text(std::string_view bytes) {
  const std::string decoded = text::decode_utf8_lossy(bytes);
  // Trimming gives a view into `decoded`, so the text is copied before that local goes away.
  return std::string(text::trim_white_space(decoded));
}

// The blank line (a doubled CRLF) parts header from value, and the last CRLF belongs to the next
// delimiter, not to the value. `name` is written unescaped and must hold no quote or line break.
void add_text_part(std::string& body, const std::string& boundary, std::string_view name, std::string_view value) {
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n";
  body += value;
  body += "\r\n";
}

}  // namespace

LogUploadSettings log_upload_settings(const state::App& app) {
  // Registered settings replace the build's as a whole; address and secret are not mixed from both
  // sources.
  if (const auto* registered = app.try_state<LogUploadSettings>()) return *registered;
  return {state::service_address("VELMORA_LOG_UPLOAD_URL", VELMORA_LOG_UPLOAD_URL), VELMORA_LOG_UPLOAD_SECRET};
}

// With client "pc" and t "1700000000000" the base is "tovarinepc1700000000000". The salt is the
// digest of the base, and the sign is the digest of base, secret and salt in that order; both are
// sent, the secret is not.
UploadSignature sign_log_upload(std::string_view client, std::string_view t, std::string_view secret) {
  const std::string base = std::string(upload_product) + std::string(client) + std::string(t);
  UploadSignature signature;
  signature.salt = crash_reporting::md5_hex_lower(base);
  signature.sign = crash_reporting::md5_hex_lower(base + std::string(secret) + signature.salt);
  return signature;
}

Result<std::string> upload_client_log(const state::HttpClient& http, std::string_view log_export,
                                      std::string_view app_version, const LogUploadSettings& settings) {
  if (settings.secret.empty())
    return Error{ErrorCode::unavailable, "客户端日志上传失败：此版本未配置日志上传签名密钥。"};
  const std::string log_id = unix_ms_text() + "-" + uuid_hex();
  const std::string file_name = "feedback_diagnostic_" + log_id + ".log";
  // Read once and kept, since the signed text and the "t" part must match. It may differ from the
  // time inside the log id, which is not signed.
  const std::string t = unix_ms_text();
  const UploadSignature signature = sign_log_upload("pc", t, settings.secret);

  // The boundary must not occur inside the log; 32 random hex digits make a clash practically
  // impossible.
  const std::string boundary = "velmora-" + uuid_hex();
  std::string body;
  add_text_part(body, boundary, "useHttps", "true");
  add_text_part(body, boundary, "product", upload_product);
  add_text_part(body, boundary, "client", "pc");
  add_text_part(body, boundary, "t", t);
  add_text_part(body, boundary, "salt", signature.salt);
  add_text_part(body, boundary, "sign", signature.sign);
  add_text_part(body, boundary, "platform", "PC");
  add_text_part(body, boundary, "logId", log_id);
  add_text_part(body, boundary, "appVersion", app_version);
  // Written by hand because a file part also needs a file name and its own content type.
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + file_name + "\"\r\n";
  body += "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  body += log_export;
  // The trailing "--" marks the end of the form; without it the body would count as unfinished.
  body += "\r\n--" + boundary + "--\r\n";

  state::HttpRequest request;
  request.method = "POST";
  request.url = settings.url;
  request.headers = {{"content-type", "multipart/form-data; boundary=" + boundary}};
  request.body = std::move(body);
  auto exchange = http.start(request);
  if (!exchange.has_value()) return Error{ErrorCode::unavailable, "客户端日志上传失败：" + exchange.error().message};
  auto head = exchange.value()->wait_head();
  if (!head.has_value()) return Error{ErrorCode::unavailable, "客户端日志上传失败：" + head.error().message};
  const long status = head.value().status;
  // Read before the status is judged, so a broken transfer is reported as such even when the
  // status is an error.
  auto read = exchange.value()->read_body();
  if (!read.has_value()) return Error{ErrorCode::unavailable, "无法读取日志上传响应：" + read.error().message};
  if (status < 200 || status > 299)
    return Error{ErrorCode::unavailable, "客户端日志上传失败（HTTP " + std::to_string(status) + "）。"};
  const std::string trimmed = trimmed_text(read.value());
  // Catches an answer that is the bare address. A JSON string begins with a quote, fails this test
  // and is handled below.
  if (is_address(trimmed)) return trimmed;
  // With exceptions switched off, malformed text gives a discarded value instead of a throw.
  const nlohmann::json answer = nlohmann::json::parse(read.value(), nullptr, false);
  if (answer.is_discarded()) return Error{ErrorCode::unavailable, "客户端日志上传响应无效。"};
  const nlohmann::json* code = nullptr;
  if (answer.is_object()) {
    const auto found = answer.find("code");
    if (found != answer.end()) code = &*found;
  }
  // Looser than the feedback request: 0 and 1000 pass, and so does a missing or unreadable code,
  // which leaves the decision to the address search. A code of 500 fails with the service's
  // message.
  if (auto number = json_whole_number(code); number.has_value() && *number != 0 && *number != 1000)
    return Error{ErrorCode::unavailable, service_message_or(answer, "客户端日志上传失败。")};
  auto address = parse_log_upload_response(answer);
  if (!address.has_value()) return Error{ErrorCode::unavailable, "客户端日志上传响应中缺少下载地址。"};
  return std::move(*address);
}

// Recurses through strings, arrays and objects; numbers, booleans and null yield nothing. Objects
// are searched in the order of `members`, not of the document: {"data":["http-a"],"url":"pending"}
// tries "url" first, finds no address there and goes on to "http-a".
std::optional<std::string> parse_log_upload_response(const nlohmann::json& answer) {
  if (answer.is_string()) {
    const std::string trimmed = trimmed_text(answer.get_ref<const std::string&>());
    if (is_address(trimmed)) return trimmed;
    return std::nullopt;
  }
  if (answer.is_array()) {
    for (const auto& element : answer) {
      if (auto found = parse_log_upload_response(element)) return found;
    }
    return std::nullopt;
  }
  if (answer.is_object()) {
    static constexpr const char* members[] = {"url",    "httpsUrl", "secureUrl", "downloadUrl",
                                              "data",   "result",   "urls",      "files"};
    for (const char* member : members) {
      const auto found = answer.find(member);
      if (found == answer.end()) continue;
      if (auto address = parse_log_upload_response(*found)) return address;
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> json_whole_number(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  // Tested before the signed case, because is_number_integer is also true for unsigned values and
  // a large one would turn negative when read as signed.
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (!value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  // Refuses an empty text and a lone sign.
  if (at == text.size()) return std::nullopt;
  // Accumulated as a negative number, so the most negative value fits.
  std::int64_t value_so_far = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Checks the next step before taking it, as signed overflow is undefined. After
    // -922337203685477580 a digit 8 still fits and gives the minimum, while a 9 is refused. In the
    // plain case "12" runs through -1 to -12 and is negated at the end.
    if (value_so_far < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value_so_far = value_so_far * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so "9223372036854775808" without a minus is out of
    // range.
    if (value_so_far == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return -value_so_far;
  }
  return value_so_far;
}

std::string service_message_or(const nlohmann::json& answer, std::string_view fallback) {
  if (!answer.is_object()) return std::string(fallback);
  auto found = answer.find("msg");
  // "message" is looked at only when "msg" is absent: {"msg":null,"message":"busy"} gives the
  // fallback.
  if (found == answer.end()) found = answer.find("message");
  if (found == answer.end() || !found->is_string()) return std::string(fallback);
  const std::string& message = found->get_ref<const std::string&>();
  if (text::is_blank(text::decode_utf8_lossy(message))) return std::string(fallback);
  return message;
}

}  // namespace velmora::feedback
