#pragma once

// Opening a URI with the desktop's handler (ShellExecuteW's "open" in the
// Windows build; xdg-open here).
//
// Contract: open() starts the handler and answers at once, on ShellExecuteW's
// scale: above 32 when it started, 2 (SE_ERR_FNF) when it cannot be run at
// all. It never waits for the handler (xdg-open may run a browser until it is
// closed), so how the handler fares later is not known here; a handler
// left running is reaped whenever it ends.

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

}  // namespace velmora::platform
