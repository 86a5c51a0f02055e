#pragma once

// The fixed description of the program that the shell needs before its event
// loop starts: identity and the two windows created from configuration.

#include <vector>

#include "shell/dispatch.h"
#include "shell/window_description.h"

namespace velmora {

shell::AppIdentity app_identity();

// "main" and "settings", as configured (with their system frame on; the
// start-up switches it off).
std::vector<shell::WindowDescription> configured_windows();

}  // namespace velmora
