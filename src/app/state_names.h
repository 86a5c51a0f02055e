#pragma once

// The registered names of neighbours' state types that do not name
// themselves. Include wherever such a type is registered or asked for.

#include "autostart/autostart.h"
#include "state/registry.h"

namespace velmora::state {

template <>
struct StateName<autostart::StartupVisibility> {
  static constexpr std::string_view value = "velmora_lib::autostart::StartupVisibility";
};

}  // namespace velmora::state
