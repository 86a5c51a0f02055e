#pragma once

// Fixed at build time; the start-up timeline and error reports carry them.

#include <string_view>

namespace velmora::core {

inline constexpr std::string_view kAppVersion = "1.1.0";
inline constexpr std::string_view kBuildNumber = "20261112104707";
inline constexpr std::string_view kAppIdentifier = "com.velmora";

}  // namespace velmora::core
