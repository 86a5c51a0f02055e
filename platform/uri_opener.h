#pragma once

// Opening a URI with the desktop's handler (ShellExecuteW's "open" in the
// Windows build; xdg-open here).
//
// Contract: open() answers on ShellExecuteW's scale, above 32 for success and
// 32 or less for the failure code. It waits for the handler at most
// `settle` (xdg-open may run a browser until it is closed, so the wait is a
// bound, never the handler's end): a handler that ended by then answers its
// exit status mapped onto the scale (0 -> 33; 1, bad arguments -> 0; 2, file
// not found -> 2, SE_ERR_FNF; 3, no handler -> 31, SE_ERR_NOASSOC; 4, the
// handler failed -> 30; anything else -> 2), one still running answers 33
// and is reaped whenever it ends. A handler that cannot be run at all
// answers 2. With no settle it never waits: the form for the main thread.

#include <chrono>
#include <memory>
#include <string>

namespace velmora::platform {

class UriOpener {
 public:
  virtual ~UriOpener() = default;
  virtual long open(const std::string& uri) = 0;
};

// The desktop's opener (xdg-open here).
std::unique_ptr<UriOpener> make_uri_opener(std::chrono::milliseconds settle = std::chrono::milliseconds(0));

// xdg-open's exit status on ShellExecuteW's scale.
long shell_execute_value_of_exit(int exit_status);

}  // namespace velmora::platform
