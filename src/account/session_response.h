#pragma once

// The account service's session body (the device check-in and the session
// poll answer with it) and its fold into one signed-in flag and at most one
// token. The access token stands under any one of three keys, which name one
// field: two of them side by side are a duplicate.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/fwd.h"
#include "common/result.h"

namespace velmora::account {

struct SessionResponseData {
  bool login = false;
  std::optional<std::string> access_token;  // "TARN-PC", "accessToken" or "tarnPc"
  std::optional<std::int64_t> scan_status;
  friend bool operator==(const SessionResponseData&, const SessionResponseData&) = default;
};
VELMORA_JSON_DECLARE(SessionResponseData)

struct SessionResponse {
  bool login = false;
  std::optional<std::string> access_token;
  std::optional<std::int64_t> scan_status;
  std::optional<SessionResponseData> data;
  friend bool operator==(const SessionResponse&, const SessionResponse&) = default;
};
VELMORA_JSON_DECLARE(SessionResponse)

struct MergedSession {
  std::optional<std::string> token;  // trimmed, never blank
  bool login = false;
  friend bool operator==(const MergedSession&, const MergedSession&) = default;
};

// One JSON value with only white space around it.
Result<SessionResponse> parse_session_response(std::string_view body);
MergedSession merge_session_response(SessionResponse response);

// Trimmed of Unicode white space; nothing when absent or nothing is left.
std::optional<std::string> non_blank_text(const std::optional<std::string>& text);

}  // namespace velmora::account
