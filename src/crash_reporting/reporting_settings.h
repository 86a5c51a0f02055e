#pragma once

// The error-reporting settings fixed at build time, shared by the client at
// process entry, native crash reporting and the input helper's environment.

#include <string_view>

#include "env/deployment.h"

namespace velmora::crash_reporting {

inline constexpr std::string_view report_dsn = env::deployment::production_error_dsn;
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
