#pragma once

// Window lifecycle: closing one of the program's own windows hides it (the
// program lives in the tray); a hide or a layout change asked for while the
// window is fullscreen first takes it out of fullscreen and is carried out at
// the first size change after which the window reports itself windowed (the
// window system leaves a window hidden in fullscreen in a broken state).
// Also the page-load signal of the main window and the second start. A page
// made anew after its renderer died is no start: its load leaves the main
// window as the user had it.
//
// Threads: every handler runs on the shell's main thread except
// on_second_instance, which the caller posts there. The two tables each have
// their own mutex, held for one lookup or change, never across a window
// operation and never both at once.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/shell.h"
#include "state/registry.h"

namespace velmora::window_lifecycle {

// What these handlers ask of other modules. Each may be empty, which reads as
// "nothing to do" (a release, a resize) or as an error (a layout, a show).
struct Neighbours {
  // Input helper: a shortcut capture owned by `label` is released.
  std::function<void(const std::string& label, const std::string& reason)> release_capture_on_blur;
  std::function<Result<void>()> hide_language_picker;
  // Account: fit the embedded login view to the main window's new size.
  std::function<Result<void>()> resize_embedded_login_view;
  std::function<Result<void>(bool active)> apply_main_window_layout;
  std::function<Result<void>(const std::string& signal)> signal_main_window_startup;
  // `location` is the requesting code location, "file:line".
  std::function<Result<void>(const std::string& location)> show_main_window;
  // The window's page was made anew: what its old page had reported ready is
  // forgotten.
  std::function<void(const std::string& label)> page_renewed;
};

inline constexpr char kCaptureReleaseReason[] = "owner-window-unavailable";

class ManagedWindowCloseState {
 public:
  static constexpr std::string_view kStateName = "velmora_lib::window_lifecycle::ManagedWindowCloseState";

  bool hide_pending(const std::string& label) const;
  void add_hide(const std::string& label);
  bool take_hide(const std::string& label);
  std::optional<bool> layout_pending(const std::string& label) const;
  void set_layout(const std::string& label, bool active);
  std::optional<bool> take_layout(const std::string& label);
  bool has_entry(const std::string& label) const { return hide_pending(label) || layout_pending(label).has_value(); }

 private:
  mutable std::mutex hides_mutex_;
  std::set<std::string> pending_hides_;
  mutable std::mutex layouts_mutex_;
  std::map<std::string, bool> pending_layouts_;
};

// Windows whose close is turned into a hide: created once, they must never be
// destroyed by a system close. The separate login window is not among them.
bool closes_into_hide(std::string_view label);

void hide_managed_window(shell::Shell& shell, ManagedWindowCloseState& state, const std::string& label);
// On success: true when the change waits for the end of fullscreen, false
// when the caller applies it now.
Result<bool> apply_layout_after_fullscreen(shell::Shell& shell, ManagedWindowCloseState& state,
                                           const std::string& label, bool active);
// Called on every size change: carries out a pending hide and hands back a
// pending layout for the caller to apply.
std::optional<bool> run_deferred_window_action(shell::Shell& shell, ManagedWindowCloseState& state,
                                               const std::string& label);
void forget_managed_window(ManagedWindowCloseState& state, const std::string& label);

void handle_window_event(state::App& app, const Neighbours& neighbours, const shell::WindowEvent& event);
void handle_page_load(const Neighbours& neighbours, const shell::PageLoadEvent& event);
void on_second_instance(const Neighbours& neighbours, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace velmora::window_lifecycle
