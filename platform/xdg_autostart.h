#pragma once

// Autostart on a freedesktop session: a desktop entry named after the
// product in the user's autostart folder ($XDG_CONFIG_HOME/autostart, by
// default ~/.config/autostart) whose Exec line starts the program with the
// extra arguments. Like the Windows facility, which writes the product's
// value of the Run key, it also keeps that value in the registry stand-in
// when one is given, so the Run value exists exactly while autostart is on.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/autostart_facility.h"
#include "platform/registry.h"
#include "platform/known_folders.h"

namespace velmora::platform {

class XdgAutostart final : public AutostartFacility {
 public:
  struct Options {
    std::filesystem::path autostart_dir;
    std::string app_name;  // the product name: file name and Run value name
    std::filesystem::path executable;
    std::vector<std::string> args;  // ["--autostart"]
    Registry* run_key = nullptr;    // the stand-in's Run key owner, or none
  };

  explicit XdgAutostart(Options options);

  static Result<std::filesystem::path> default_directory(const platform::EnvironmentLookup& environment);

  Result<void> enable() override;
  Result<void> disable() override;
  Result<bool> is_enabled() override;

  std::filesystem::path entry_path() const;
  // The Exec value: each argument quoted and escaped as the Desktop Entry
  // specification asks.
  std::string exec_line() const;
  // What the Windows facility writes as the Run value's data.
  std::string run_command() const;

 private:
  Options options_;
};

}  // namespace velmora::platform
