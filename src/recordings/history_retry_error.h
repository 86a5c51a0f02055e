#pragma once

// The one error object with which the calls that reach the speech service on
// behalf of a recording or a history record reject: a machine-readable code,
// a message for the user, the HTTP status the failure stands for (0 for a
// local failure) and whether another try makes sense.
//
// Its JSON form lists the members sorted by name (code, message, retryable,
// status), whatever the declaration order, because the pages compare the
// text of some rejections as a whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/raw_json.h"

namespace velmora::recordings {

struct HistoryRetryError {
  std::uint16_t status = 0;
  std::string code;
  std::string message;
  bool retryable = false;

  friend bool operator==(const HistoryRetryError&, const HistoryRetryError&) = default;
};

HistoryRetryError build_history_retry_error(std::uint16_t status, std::string_view code, std::string_view message,
                                            bool retryable);
std::string serialize_history_retry_error(const HistoryRetryError& error);

// What `build_recovery_error` reads of a reply's envelope: `msg` (absent is
// empty) and `data` (absent and null are none).
struct RecoveryEnvelopeView {
  std::string msg;
  std::optional<json::RawJson> data;
};

// The service's own "errorCode" (when not blank, kept as given), "retryable"
// (a boolean) and non-blank `msg` (trimmed) win; otherwise the code is
// "RECOVERY_HTTP_<status>", the message the fallback, and the status decides
// whether another try makes sense (0, 408, 429, 500, 502, 503, 504, 507).
HistoryRetryError build_recovery_error(std::uint16_t status, const std::optional<RecoveryEnvelopeView>& envelope,
                                       std::string_view fallback_message);

bool recovery_status_is_retryable(std::uint16_t status);

}  // namespace velmora::recordings
