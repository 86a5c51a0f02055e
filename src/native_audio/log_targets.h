/*
 * Keeps the log target names in one place and declares one writing function per level, so callers
 * pass a target and a message and need not know which logger receives them.
 */
#pragma once

// The log targets of the native capture, and the levels it writes at.

#include <string_view>

namespace velmora::native_audio {

// These views refer to string literals, so they stay valid for the whole run.
inline constexpr std::string_view kCaptureTarget = "velmora_lib::native_audio::supported";
inline constexpr std::string_view kDeviceListTarget = "velmora_lib::native_audio";
inline constexpr std::string_view kOutputMuteTarget = "velmora_lib::native_audio::windows_output_mute";
inline constexpr std::string_view kPermissionsTarget = "velmora_lib::permissions";
inline constexpr std::string_view kCommandsTarget = "velmora_lib::commands";

void log_debug(std::string_view target, std::string_view message);
void log_info(std::string_view target, std::string_view message);
void log_warn(std::string_view target, std::string_view message);
void log_error(std::string_view target, std::string_view message);

}  // namespace velmora::native_audio
