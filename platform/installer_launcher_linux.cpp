#include "platform/installer_launcher.h"

namespace velmora::platform {

std::string InstallerCommand::parameters() const {
  std::string joined;
  for (const std::string& argument : arguments) {
    if (!joined.empty()) joined.push_back(' ');
    joined += argument;
  }
  return joined;
}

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

}  // namespace velmora::platform
