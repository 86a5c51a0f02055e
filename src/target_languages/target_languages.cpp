/*
 * Fetches the list of target languages from the account service and turns each outcome into a
 * result the page can show. The path runs from the settings to a resolved endpoint, then through a
 * host test to one authenticated GET whose answer is parsed as JSON and judged by its status.
 * Failures on the way leave through one helper that gives them the same error code, so they differ
 * in their text alone. The functions share no state; the session and settings come from the host
 * passed in.
 */
#include "target_languages/target_languages.h"

#include <nlohmann/json.hpp>

#include "common/json/writer.h"
#include "env/deployment.h"
#include "common/text.h"
#include "env/url.h"
#include "realtime/authenticated_request.h"

namespace velmora::target_languages {
namespace {

using realtime::AccountFailureKind;

Error fail(std::string message) { return make_error(ErrorCode::unavailable, std::move(message)); }

// A JSON string with something besides white space, as received.
std::optional<std::string> usable_text(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  // The blank test is applied to valid UTF-8; other bytes merely have to be non-empty.
  if (text::is_valid_utf8(text) ? text::is_blank(text) : text.empty()) return std::nullopt;
  return text;
}

}  // namespace

bool is_trusted_service_url(std::string_view url) {
  auto parsed = url::parse_url(url);
  if (!parsed.has_value() || parsed.value().scheme != "https" || !parsed.value().has_host()) return false;
  // The whole host is compared after lower-casing, so a subdomain of a listed host does not match.
  // The port is not looked at.
  const std::string host = text::ascii_lower(parsed.value().host);
  return host == env::deployment::production_service_host || host == env::deployment::development_service_host ||
         host == env::deployment::test_service_host;
}

std::string refusal_message(std::uint16_t status, std::string_view body_json) {
  // Without exceptions a malformed body gives a discarded value, which is not an object. Both
  // pointers then stay null, and status 502 yields "目标语言接口请求失败（HTTP 502）。".
  const nlohmann::json document = nlohmann::json::parse(body_json, nullptr, /*allow_exceptions=*/false);
  const nlohmann::json* msg = nullptr;
  const nlohmann::json* code = nullptr;
  if (document.is_object()) {
    if (auto found = document.find("msg"); found != document.end()) msg = &*found;
    // The contains test must come first, because at() throws when "data" or "errorCode" is absent.
    const nlohmann::json::json_pointer pointer("/data/errorCode");
    if (document.contains(pointer)) code = &document.at(pointer);
  }
  const std::string message = usable_text(msg).value_or("目标语言接口请求失败");
  if (auto error_code = usable_text(code)) {
    return message + "（HTTP " + std::to_string(status) + "，" + *error_code + "）。";
  }
  return message + "（HTTP " + std::to_string(status) + "）。";
}

Result<std::string> get_target_languages(const realtime::ServiceHost& host,
                                         const realtime::RealtimeTicketSignedParameters& params) {
  // Read before the settings are copied, so the request carries the value from the start of the
  // call.
  const std::uint64_t generation = host.session->read_task_scoped_value();
  const realtime::ServiceSettings settings = host.copy_settings();
  auto config = env::resolve_service_endpoint(host.env_sources(), settings.test_mode_enabled,
                                              settings.realtime_server_base_url, settings.realtime_websocket_url);
  if (!config.has_value()) return fail(config.error().message);
  const std::string url = config.value().base_url + "/api/v1/translation/target-languages";
  const bool trusted = is_trusted_service_url(url);
  // The production profile stops here, before anything is sent. Other profiles go on with a
  // foreign host, and the flag is handed to the request builder.
  if (config.value().profile == env::ServerProfile::prod && !trusted) {
    return fail("生产环境的目标语言服务必须使用指定的 " + std::string(env::deployment::registered_service_domain) +
                " 服务域名。");
  }
  const realtime::AccountServiceRequest request =
      realtime::service_get_request(host, url, params, config.value(), trusted, generation);
  realtime::AccountServiceResult sent = realtime::build_authenticated_request(host, request);
  if (const auto* failure = std::get_if<realtime::AccountServiceFailure>(&sent)) {
    // Transport and body failures get a prefix naming the stage; the other kinds pass their text
    // on as it is.
    switch (failure->kind) {
      case AccountFailureKind::transport:
        return fail("无法连接目标语言服务：" + failure->text);
      case AccountFailureKind::body:
        return fail("目标语言服务返回了无法识别的数据：" + failure->text);
      default:
        return fail(failure->text);
    }
  }
  const auto& response = std::get<realtime::AccountServiceResponse>(sent);
  nlohmann::json document;
  // Parsing comes before the status check, so an answer that is not JSON is reported as unreadable
  // data even when its status is an error.
  try {
    document = nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::parse_error& error) {
    std::string reason = error.what();
    if (const std::size_t colon = reason.find(": "); colon != std::string::npos) reason.erase(0, colon + 2);
    return fail("目标语言服务返回了无法识别的数据：" + reason);
  }
  if (response.status >= 200 && response.status <= 299) {
    // The document is written anew in compact form, so white space between tokens is not kept.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return fail(refusal_message(response.status, response.body));
}

std::string write_language_picker_open_payload(const LanguagePickerOpenPayload& payload) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("targetLanguage");
  writer.string(payload.target_language);
  writer.key("sourceWindow");
  writer.string(payload.source_window);
  writer.key("surface");
  writer.string(payload.surface);
  writer.end_object();
  return out;
}

}  // namespace velmora::target_languages
