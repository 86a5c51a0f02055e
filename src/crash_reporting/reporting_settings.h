#pragma once

// The error-reporting settings fixed at build time, shared by the client at
// process entry, native crash reporting and the input helper's environment.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"
#include "env/deployment.h"

namespace velmora::crash_reporting {

inline constexpr std::string_view report_dsn = env::deployment::production_error_dsn;
// Where every report goes unless the process environment names another
// collector: a deployment's own, or a test's local stand-in. The native
// client, the native SDK, the input helper and the pages all follow it; the
// pages otherwise keep the address their build was given.
inline constexpr std::string_view report_dsn_variable = "VELMORA_ERROR_REPORT_DSN";
inline std::optional<std::string> report_dsn_override() {
  const char* value = std::getenv(report_dsn_variable.data());
  const std::string_view given = value != nullptr ? text::trim_white_space(value) : std::string_view();
  if (given.empty()) return std::nullopt;
  return std::string(given);
}
inline std::string effective_report_dsn() { return report_dsn_override().value_or(std::string(report_dsn)); }

inline constexpr std::string_view report_release = "velmora@1.1.0";
inline constexpr std::string_view report_environment = "production";
inline constexpr std::string_view report_dist = "20261112104707";
inline constexpr std::string_view build_number = "20261112104707";

// Tag values. The core surface text is the one native crash reports carry too.
inline constexpr std::string_view runtime_tag = "cpp";
inline constexpr std::string_view native_runtime_tag = "native";
inline constexpr std::string_view core_surface_tag = "desktop-core";

inline constexpr std::string_view daily_transaction_name = "app.daily_alive";
inline constexpr std::string_view daily_transaction_operation = "app.heartbeat";

}  // namespace velmora::crash_reporting
