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
#include "platform/child_process.h"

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

class ProcessInstallerLauncher final : public InstallerLauncher {
 public:
  // `runner`: empty runs the installer under Wine.
  explicit ProcessInstallerLauncher(std::filesystem::path runner = {});
  Result<void> start(const InstallerCommand& command) override;

 private:
  std::filesystem::path runner_;
  std::unique_ptr<ProcessStarter> starter_;
};

}  // namespace velmora::platform
