#pragma once

// Opening a URI with the desktop's handler (ShellExecuteW's "open" in the
// Windows build; xdg-open here).
//
// Contract: open() answers the handler's result on ShellExecuteW's scale:
// above 32 is success, 32 or less the failure code. xdg-open's exit status
// maps onto it: 0 -> 33; 1 (bad arguments) -> 0 (ShellExecute's out of
// memory or resources); 2 (file not found) -> 2 (SE_ERR_FNF); 3 (no handler)
// -> 31 (SE_ERR_NOASSOC); 4 (the handler failed) -> 30 (SE_ERR_DDEBUSY);
// a handler that cannot be run at all -> 2.

#include <memory>
#include <string>

namespace velmora::platform {

class UriOpener {
 public:
  virtual ~UriOpener() = default;
  virtual long open(const std::string& uri) = 0;
};

// The desktop's opener (xdg-open here).
std::unique_ptr<UriOpener> make_uri_opener();

// The mapping above, for an exit status (-1: could not be run).
long shell_execute_value_of_exit(int exit_status);

}  // namespace velmora::platform
