#pragma once

// Whether the windowing system can be reached before the Qt backend starts:
// without a display Qt aborts the process with a message about reinstalling
// the application, which tells the user nothing.

#include <optional>
#include <string>

#include "shell/paths.h"

namespace velmora::shell {

// None when a display (or a Qt platform that needs none) is there; otherwise
// the message to print before exiting.
std::optional<std::string> missing_display(const EnvironmentLookup& environment);

}  // namespace velmora::shell
