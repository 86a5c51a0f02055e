#pragma once

// How every backend runs one page call: the shell's own commands first, then
// the program's handler. Unknown names and handler exceptions become
// rejections; nothing a page sends can take the process down.

#include <string>

#include "shell/shell.h"

namespace velmora::shell {

struct AppIdentity {
  std::string name;
  std::string version;
  std::string identifier;
};

void dispatch_invocation(Shell& shell, const AppIdentity& identity, const InvokeHandler& handler,
                         Invocation& invocation);

// Text of the rejection for a name that nobody handles.
std::string unknown_command_message(const std::string& command);

}  // namespace velmora::shell
