#pragma once

// The registered names of neighbours' state types that do not name
// themselves. Include wherever such a type is registered or asked for.
// (StartupVisibility names itself now.)

#include "autostart/autostart.h"
#include "state/registry.h"

namespace velmora::state {

}  // namespace velmora::state
