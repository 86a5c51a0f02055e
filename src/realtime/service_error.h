#pragma once

// The one error object with which the speech service commands reject, and
// the reading of the realtime service's refusals into it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/json/fwd.h"
#include "common/json/raw_json.h"

namespace velmora::realtime {

struct ServiceCommandError {
  std::uint16_t status = 0;  // 0: no HTTP status is to blame
  std::string code;
  std::string message;
  bool retryable = false;
  std::string trace_id;

  friend bool operator==(const ServiceCommandError&, const ServiceCommandError&) = default;
};
VELMORA_JSON_DECLARE(ServiceCommandError)

// A value or the error that replaces it.
template <class T>
using ServiceResult = std::variant<T, ServiceCommandError>;

template <class T>
const ServiceCommandError* service_error_of(const ServiceResult<T>& result) {
  return std::get_if<ServiceCommandError>(&result);
}

// A desktop-side failure: status 0, empty trace.
ServiceCommandError local_error(std::string code, std::string message, bool retryable);

// {"status","code","message","retryable","traceId"}, all five always.
std::string serialize_service_command_error(const ServiceCommandError& error);
inline std::string serialize_realtime_command_error(const ServiceCommandError& error) {
  return serialize_service_command_error(error);
}

// The error body a service puts into its envelope's data (ticket and usage
// services alike): every member optional, absent and null alike.
struct RestErrorData {
  std::optional<std::string> error_code;
  std::optional<bool> retryable;
  std::optional<std::string> trace_id;
};
VELMORA_JSON_DECLARE(RestErrorData)
using RealtimeRestErrorData = RestErrorData;

// The envelope of the ticket endpoint. `data` holds the compact text of the
// member; none when it was absent or null.
struct RealtimeApiResponse {
  std::int32_t code = 0;
  std::string msg;
  std::optional<json::RawJson> data;
};
VELMORA_JSON_DECLARE(RealtimeApiResponse)

std::string_view login_expired_text();

// How one service names its refusals: the statuses an envelope code may
// stand in for below 400, the code prefixes and the fallback sentence.
struct RefusalVocabulary {
  const std::uint16_t* promoted_codes;
  std::size_t promoted_count;
  std::string_view api_prefix;    // "TICKET_API_"
  std::string_view http_prefix;   // "TICKET_HTTP_"
  std::string_view failed_start;  // "实时语音服务请求失败（HTTP "
};

// From an HTTP status, the envelope code (0 without an envelope), its msg
// and its data member's text (none when absent).
ServiceCommandError map_service_refusal(const RefusalVocabulary& vocabulary, std::uint16_t http_status,
                                        std::int32_t envelope_code, std::string_view msg,
                                        const std::optional<json::RawJson>& data);

ServiceCommandError map_realtime_http_error(std::uint16_t http_status,
                                            const std::optional<RealtimeApiResponse>& envelope);

}  // namespace velmora::realtime
