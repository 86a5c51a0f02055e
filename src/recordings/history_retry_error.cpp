/*
 * Builds the error object for failed recovery and retry calls and writes it as JSON. The reply's
 * status first gives a complete set of defaults, which a usable envelope then overrides one member
 * at a time, so every early return still yields a full error.
 */
#include "recordings/history_retry_error.h"

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace velmora::recordings {

HistoryRetryError build_history_retry_error(std::uint16_t status, std::string_view code, std::string_view message,
                                            bool retryable) {
  return {status, std::string(code), std::string(message), retryable};
}

std::string serialize_history_retry_error(const HistoryRetryError& error) {
  // nlohmann's object keeps its keys sorted, which is the order wanted.
  nlohmann::json object{{"status", error.status}, {"code", error.code}, {"message", error.message},
                        {"retryable", error.retryable}};
  // The indent of -1 gives compact text. The replace handler substitutes U+FFFD for invalid UTF-8,
  // where the default handler would throw.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool recovery_status_is_retryable(std::uint16_t status) {
  switch (status) {
    case 0:
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 507:
      return true;
    default:
      return false;
  }
}

HistoryRetryError build_recovery_error(std::uint16_t status, const std::optional<RecoveryEnvelopeView>& envelope,
                                       std::string_view fallback_message) {
  // Status 502 with no envelope gives "RECOVERY_HTTP_502", the fallback message and retryable
  // true.
  HistoryRetryError error{status, "RECOVERY_HTTP_" + std::to_string(status), std::string(fallback_message),
                          recovery_status_is_retryable(status)};
  if (!envelope.has_value()) return error;
  const std::string_view msg = text::trim_white_space(envelope->msg);
  if (!msg.empty()) error.message = std::string(msg);
  if (!envelope->data.has_value()) return error;
  // With exceptions off, malformed JSON yields a discarded value, which is not an object, so code
  // and retryable keep their defaults.
  const auto data = nlohmann::json::parse(envelope->data->text, nullptr, false);
  if (!data.is_object()) return error;
  if (auto code = data.find("errorCode"); code != data.end() && code->is_string()) {
    const auto& text = code->get_ref<const std::string&>();
    if (!text::is_blank(text)) error.code = text;
  }
  if (auto retryable = data.find("retryable"); retryable != data.end() && retryable->is_boolean()) {
    error.retryable = retryable->get<bool>();
  }
  return error;
}

}  // namespace velmora::recordings
