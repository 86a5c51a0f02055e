#pragma once

// The settings window: opened on request on one of its tabs, always as one
// piece of main-thread work whose result goes back to the asking task, and
// hidden by its own page.
//
// Threads: run_settings_window_task blocks its caller until the main thread
// has answered (it runs the work at once when called on the main thread) and
// holds no lock while it waits.

#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "state/registry.h"

namespace velmora::windows {

inline constexpr char kSelectTabEvent[] = "settings:select-tab";

// One of "general", "shortcuts", "permissions", "account", "feedback",
// "about", "test-service" by exact comparison; anything else is "general".
std::string settings_tab_name(const std::optional<std::string>& tab);

// Main thread only.
Result<void> show_settings_window(state::App& app, const std::string& tab);
Result<void> schedule_settings_window_show(state::App& app, const std::string& tab,
                                           std::promise<Result<void>> reply);
Result<void> run_settings_window_task(state::App& app, const std::optional<std::string>& tab);
// For callers that do not wait: a failure is logged and raised as an
// application notice.
void settings_window_activation_task(state::App& app, const std::optional<std::string>& tab);

// The page's own hide: only the settings window may ask.
Result<void> hide_settings_window(state::App& app, const std::string& calling_label);

}  // namespace velmora::windows
