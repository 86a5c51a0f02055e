#pragma once

// Whether the windowing system can be reached before the Qt backend starts:
// without a display Qt aborts the process with a message about reinstalling
// the application, which tells the user nothing.

#include <functional>
#include <optional>
#include <string>

namespace velmora::shell {

// None when a display (or a Qt platform that needs none) is there; otherwise
// the message to print before exiting.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> missing_display(const EnvironmentLookup& environment);

}  // namespace velmora::shell
