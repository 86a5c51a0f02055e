#pragma once

// The shell's autostart facility: switch starting at log-on on and off and
// ask whether it is on. The program registers itself under its product name
// with the extra argument "--autostart".

#include "common/result.h"

namespace velmora::platform {

class AutostartFacility {
 public:
  virtual ~AutostartFacility() = default;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

}  // namespace velmora::platform
