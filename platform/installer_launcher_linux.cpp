#include "platform/installer_launcher.h"

#include "platform/child_process.h"

namespace velmora::platform {
namespace {

// Here the Windows installer runs under Wine like the helpers do.
class ProcessInstallerLauncher final : public InstallerLauncher {
 public:
  // `runner`: empty runs the installer under Wine.
  explicit ProcessInstallerLauncher(std::filesystem::path runner);
  Result<void> start(const InstallerCommand& command) override;

 private:
  std::filesystem::path runner_;
  std::unique_ptr<ProcessStarter> starter_;
};

ProcessInstallerLauncher::ProcessInstallerLauncher(std::filesystem::path runner) : runner_(std::move(runner)) {
  if (runner_.empty()) {
    starter_ = std::make_unique<WineStarter>(WineSettings{});
  } else {
    starter_ = std::make_unique<DirectStarter>();
  }
}

Result<void> ProcessInstallerLauncher::start(const InstallerCommand& command) {
  ChildCommand child;
  if (runner_.empty()) {
    child.program = command.program;
    child.arguments = command.arguments;
  } else {
    child.program = runner_;
    child.arguments.push_back(command.program.string());
    child.arguments.insert(child.arguments.end(), command.arguments.begin(), command.arguments.end());
  }
  // Nothing of ours is shared: the installer keeps running after we exit.
  child.input = child.output = child.error = StreamSetup::null;
  auto started = starter_->start(child);
  if (!started.has_value()) {
    return make_error(started.error().code, "the installer could not be started: " + started.error().message);
  }
  return {};
}

}  // namespace

std::unique_ptr<InstallerLauncher> make_installer_launcher(std::filesystem::path runner) {
  return std::make_unique<ProcessInstallerLauncher>(std::move(runner));
}

}  // namespace velmora::platform
