#pragma once

// Starting a downloaded update installer (ShellExecuteW's "open" verb, shown
// normally, in the Windows build). Here the Windows installer runs under Wine
// like the helpers do, or, where a runner program is named, through that
// program: it is given the installer's path and then the arguments, each as
// one argument of its own.
//
// Contract: start() returns once the installer was started (it does not wait
// for it) or with the reason it could not be; the installer outlives us.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace velmora::platform {

struct InstallerCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // The parameter text ShellExecuteW is given: the arguments joined by single spaces.
  std::string parameters() const;
};

class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  virtual Result<void> start(const InstallerCommand& command) = 0;
};

// The system's launcher; with a `runner`, that program is started in its
// place and handed the installer's path and arguments.
std::unique_ptr<InstallerLauncher> make_installer_launcher(std::filesystem::path runner = {});

}  // namespace velmora::platform
