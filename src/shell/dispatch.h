#pragma once

// How every backend runs one page call: the access decision first (see
// capability.h), then the shell's built-in operations, then the program's
// handler. Unknown names and handler exceptions become rejections; nothing a
// page sends can take the process down.
//
// Built-in window operations act on the calling window only: a page names no
// other window (a "label" argument that is not the caller's is refused), so a
// grant to one window can never be used on another.

#include <optional>
#include <string>

#include "shell/capability.h"
#include "shell/shell.h"

namespace velmora::shell {

struct AppIdentity {
  std::string name;
  std::string version;
  std::string identifier;
};

struct DispatchSettings {
  AppIdentity identity;
  std::optional<Capability> capability;
};

void dispatch_invocation(Shell& shell, const DispatchSettings& settings, const InvokeHandler& handler,
                         Invocation& invocation, PageOrigin origin);

// Text of the rejection for a name that nobody handles.
std::string unknown_command_message(const std::string& command);

// Text of the rejection for a granted operation that this shell does not offer.
std::string unavailable_operation_message(const std::string& command);

// The page notifications of a window event, as event name and payload JSON;
// empty for events the page is not told about.
std::optional<std::pair<std::string, std::string>> page_notification(const WindowEvent& event);

}  // namespace velmora::shell
