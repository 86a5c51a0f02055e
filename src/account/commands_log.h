#pragma once

// The account flows' log lines (target "velmora_lib::commands") and their
// failures, which are texts the callers pass on unchanged.

#include <string>
#include <string_view>

#include "common/result.h"
#include "diagnostics/log_facility.h"

namespace velmora::account::commands_log {

inline constexpr std::string_view kTarget = "velmora_lib::commands";

inline Error failure(std::string_view text) { return make_error(ErrorCode::unavailable, std::string(text)); }
inline void info(const std::string& message) { diagnostics::log_info(kTarget, message); }
inline void warn(const std::string& message) { diagnostics::log_warn(kTarget, message); }

}  // namespace velmora::account::commands_log
