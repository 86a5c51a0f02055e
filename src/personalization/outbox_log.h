/*
 * Gives the correction outbox's log lines one shared target name.
 */
#pragma once

#include <string_view>

namespace velmora::personalization {

inline constexpr std::string_view outbox_log_target = "velmora_lib::personalization";

}  // namespace velmora::personalization
