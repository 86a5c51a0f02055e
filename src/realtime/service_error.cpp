/*
 * Turns refused service requests into a ServiceCommandError and defines the JSON field tables of
 * the three structs involved. map_realtime_http_error unpacks the ticket envelope, or substitutes
 * zero values when there is none, and passes it with kTicketVocabulary to map_service_refusal.
 * That function settles the status first, because the code, the message and the retry verdict can
 * all fall back to it. Usable values sent by the service win over those derived here.
 */
#include "realtime/service_error.h"

#include <nlohmann/json.hpp>

#include "common/json/record.h"
#include "common/json/value.h"
#include "common/text.h"

namespace velmora::json {

template <>
struct Record<realtime::ServiceCommandError> {
  static constexpr std::string_view name = "ServiceCommandError";
  static constexpr auto fields = std::make_tuple(
      required("status", &realtime::ServiceCommandError::status),
      required("code", &realtime::ServiceCommandError::code),
      required("message", &realtime::ServiceCommandError::message),
      required("retryable", &realtime::ServiceCommandError::retryable),
      required("traceId", &realtime::ServiceCommandError::trace_id));
};

template <>
struct Record<realtime::RestErrorData> {
  static constexpr std::string_view name = "RestErrorData";
  static constexpr auto fields = std::make_tuple(
      absent_null("errorCode", &realtime::RestErrorData::error_code),
      absent_null("retryable", &realtime::RestErrorData::retryable),
      absent_null("traceId", &realtime::RestErrorData::trace_id));
};

template <>
struct Record<realtime::RealtimeApiResponse> {
  static constexpr std::string_view name = "RealtimeApiResponse";
  static constexpr auto fields = std::make_tuple(
      required("code", &realtime::RealtimeApiResponse::code),
      defaulted("msg", &realtime::RealtimeApiResponse::msg),
      absent_omitted("data", &realtime::RealtimeApiResponse::data));
};

}  // namespace velmora::json

namespace velmora::realtime {

VELMORA_JSON_RECORD(ServiceCommandError)
VELMORA_JSON_RECORD(RestErrorData)
VELMORA_JSON_RECORD(RealtimeApiResponse)

namespace {

// Envelope codes that may replace an HTTP status below 400. The vocabulary keeps only a pointer to
// this array, so the array must live as long as the vocabulary does.
constexpr std::uint16_t kTicketPromoted[] = {400, 401, 403, 410, 500};

// The last text leaves its bracket open; map_service_refusal appends the status number and the
// closing bracket.
const RefusalVocabulary kTicketVocabulary{kTicketPromoted, std::size(kTicketPromoted), "TICKET_API_", "TICKET_HTTP_",
                                          "实时语音服务请求失败（HTTP "};

// A body that does not read as the error record counts as absent, silently:
// a wrong-typed member costs the trace and the retry verdict too.
RestErrorData read_error_data(const std::optional<json::RawJson>& data) {
  if (!data.has_value()) return {};
  nlohmann::json parsed = nlohmann::json::parse(data->text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return {};
  auto read = json::from_value<RestErrorData>(std::move(parsed));
  return read.has_value() ? std::move(read).value() : RestErrorData{};
}

}  // namespace

ServiceCommandError local_error(std::string code, std::string message, bool retryable) {
  // Filled by position, so reordering the struct's members would change what lands where.
  return ServiceCommandError{0, std::move(code), std::move(message), retryable, ""};
}

std::string serialize_service_command_error(const ServiceCommandError& error) { return json::to_text(error); }

std::string_view login_expired_text() { return "登录状态已失效，请重新登录后再试。"; }

ServiceCommandError map_service_refusal(const RefusalVocabulary& vocabulary, std::uint16_t http_status,
                                        std::int32_t envelope_code, std::string_view msg,
                                        const std::optional<json::RawJson>& data) {
  std::uint16_t status = http_status;
  // A refusal can arrive under a successful HTTP status: 200 with envelope code 401 becomes status
  // 401, while 200 with code 1234 stays 200. From 400 upwards the HTTP status stands, whatever the
  // envelope says.
  if (http_status < 400) {
    for (std::size_t i = 0; i < vocabulary.promoted_count; ++i) {
      if (envelope_code == vocabulary.promoted_codes[i]) status = vocabulary.promoted_codes[i];
    }
  }
  const RestErrorData body = read_error_data(data);
  ServiceCommandError error;
  error.status = status;
  // Without a usable errorCode, the ticket vocabulary turns envelope code 1234 into
  // TICKET_API_1234, and envelope code 0 under HTTP 503 into TICKET_HTTP_503.
  if (body.error_code.has_value() && !text::is_blank(*body.error_code)) {
    error.code = *body.error_code;
  } else if (envelope_code != 0) {
    error.code = std::string(vocabulary.api_prefix) + std::to_string(envelope_code);
  } else {
    error.code = std::string(vocabulary.http_prefix) + std::to_string(status);
  }
  // Only valid UTF-8 is trimmed; other bytes are taken as they came.
  const std::string_view trimmed = text::is_valid_utf8(msg) ? text::trim_white_space(msg) : msg;
  if (!trimmed.empty()) {
    error.message = std::string(trimmed);
  } else if (status == 401) {
    error.message = std::string(login_expired_text());
  } else {
    error.message = std::string(vocabulary.failed_start) + std::to_string(status) + "）。";
  }
  // The service's own verdict wins, even a false under status 500. Without one the settled status
  // decides, so HTTP 200 with envelope code 500 is retryable.
  error.retryable = body.retryable.value_or(status >= 500);
  error.trace_id = body.trace_id.value_or("");
  return error;
}

ServiceCommandError map_realtime_http_error(std::uint16_t http_status,
                                            const std::optional<RealtimeApiResponse>& envelope) {
  // Code 0 selects the HTTP prefix, and the empty msg selects the login text for 401 or else the
  // fallback sentence.
  if (!envelope.has_value()) return map_service_refusal(kTicketVocabulary, http_status, 0, "", std::nullopt);
  return map_service_refusal(kTicketVocabulary, http_status, envelope->code, envelope->msg, envelope->data);
}

}  // namespace velmora::realtime
