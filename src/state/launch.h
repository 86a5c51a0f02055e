#pragma once

// How this process was launched: its command line and whether the system
// started it at sign-in (the autostart registration adds "--autostart").

#include <string>
#include <vector>

namespace velmora::state {

// True when one argument, the program path included, is exactly
// "--autostart" (case-sensitive, nothing after it).
bool launched_by_autostart(const std::vector<std::string>& args);

// The process's command line, the program path first: what the entry set,
// else what /proc/self/cmdline says. Callable from any thread.
std::vector<std::string> process_arguments();
void set_process_arguments(std::vector<std::string> args);

}  // namespace velmora::state
