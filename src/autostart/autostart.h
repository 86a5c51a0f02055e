#pragma once

// Autostart: keeps the current user's Run value in step with the setting
// launchAtStartup and checks what was written, removes once the registration
// the legacy product left behind, and decides at the end of setup whether an
// autostart launch shows the main window.
//
// Contract:
// - Errors are Chinese messages; nothing here retries or logs. Registry work
//   runs on the calling thread and takes no lock of its own.
// - StartupVisibility is read and changed only under its own lock; it goes
//   from undecided to decided once and stays decided.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/autostart_facility.h"
#include "platform/registry.h"

namespace velmora::autostart {

struct AutostartContext {
  platform::AutostartFacility* facility = nullptr;
  platform::Registry* registry = nullptr;
  std::function<Result<std::filesystem::path>()> executable_path;
  std::string value_name;  // the product name, "OrvaneVelmora"
  // Records a start-up phase (the start-up timeline's mark_startup_phase).
  std::function<void(std::string_view phase, std::string_view detail)> mark_phase;
};

// The Run value's data for `executable`: the quoted path and " --autostart".
std::string autostart_command(const std::filesystem::path& executable);

Result<void> sync_autostart_registration(const AutostartContext& context, bool wanted_on);

// The legacy product's Run value "lumetra-nimbra" (and then its
// StartupApproved entry) goes only when its command starts that product.
Result<void> remove_legacy_autostart(platform::Registry& registry);

// The program path a Run command starts, or nothing when a quoted path has no
// closing quote.
std::optional<std::string> command_program_path(std::string_view command);

class StartupVisibility {
 public:
  static constexpr std::string_view kStateName = "velmora_lib::autostart::StartupVisibility";

  struct Flags {
    bool launched_by_autostart = false;
    bool hide_main_window = false;
    bool decision_made = false;
    bool show_requested = false;

    friend bool operator==(const Flags&, const Flags&) = default;
  };

  explicit StartupVisibility(bool launched_by_autostart);

  // The end of setup: decides and answers whether the main window must be
  // shown now (an autostart launch that is not to stay hidden and whose
  // window asked to be shown while setup ran).
  bool resolve(bool hide_main_window_on_startup);
  // A start-up signal of the main window: records the request and answers
  // whether the window may be shown now.
  bool request_show();

  Flags flags() const;

 private:
  mutable std::mutex mutex_;
  Flags flags_;
};

bool resolve_startup_visibility(StartupVisibility& visibility, bool hide_main_window_on_startup);

}  // namespace velmora::autostart
