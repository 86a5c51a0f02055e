#pragma once

// The shell's autostart facility: switch starting at log-on on and off and
// ask whether it is on. The program registers itself under its product name
// with the extra argument "--autostart".

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/known_folders.h"
#include "platform/registry.h"

namespace velmora::platform {

class AutostartFacility {
 public:
  virtual ~AutostartFacility() = default;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

// What the program registers to start at log-on.
struct AutostartRegistration {
  std::string app_name;  // the product name: the entry's and the Run value's name
  std::filesystem::path executable;
  std::vector<std::string> args;  // ["--autostart"]
  Registry* run_key = nullptr;    // the registry whose Run value follows the facility, or none
};

// The session's autostart facility (an XDG autostart entry here,
// xdg_autostart.h, under the folder `environment` names). Fails when that
// folder cannot be told.
Result<std::unique_ptr<AutostartFacility>> make_autostart_facility(AutostartRegistration registration,
                                                                   const EnvironmentLookup& environment);

}  // namespace velmora::platform
