/*
 * Reacts to window, page-load and second-launch events: closing becomes hiding for a fixed set of
 * windows, and a hide or layout change asked for in fullscreen waits until the window has left it.
 * The waiting actions are kept per label in ManagedWindowCloseState. A request records its action
 * first and then asks the shell to leave fullscreen; later size changes run the action once the
 * shell reports that fullscreen has ended. Work owned by other modules goes through the Neighbours
 * callbacks, and their failures are logged as warnings.
 */
#include "window_lifecycle/window_lifecycle.h"

#include <array>
#include <type_traits>

#include "core/log.h"
#include "startup/startup.h"
#include "state/launch.h"

namespace velmora::window_lifecycle {
namespace {

constexpr std::string_view kTarget = "velmora_lib::window_lifecycle";

void info(const std::string& message) { core::log_info(kTarget, message); }
void warn(const std::string& message) { core::log_warn(kTarget, message); }
std::string flag(bool value) { return value ? "true" : "false"; }

void hide_now(shell::Shell& shell, const std::string& label) {
  if (auto hidden = shell.hide(label); !hidden.has_value()) {
    warn("failed to hide " + label + " window: " + hidden.error().message);
  }
}

// An unset callback is skipped silently here, while call_neighbour turns it into an error.
void release_capture(const Neighbours& neighbours, const std::string& label) {
  if (neighbours.release_capture_on_blur) neighbours.release_capture_on_blur(label, kCaptureReleaseReason);
}

// A neighbour that is not wired in answers as an unavailable service would.
template <typename... Args>
Result<void> call_neighbour(const std::function<Result<void>(Args...)>& operation, const char* name,
                            const std::decay_t<Args>&... args) {
  // An empty std::function would throw when called, so it is answered with an error that callers
  // can log.
  if (!operation) return make_error(ErrorCode::unavailable, std::string(name) + " is not available in this build");
  return operation(args...);
}

void on_close_requested(state::App& app, const shell::WindowEvent& event) {
  if (!closes_into_hide(event.label)) return;
  // The window must survive the close in order to be hidden, so the close is prevented before
  // either way of hiding. Labels outside the list return earlier and keep their normal close.
  if (event.close != nullptr) event.close->prevent();
  if (auto* state = app.try_state<ManagedWindowCloseState>()) {
    hide_managed_window(app.shell(), *state, event.label);
  } else {
    hide_now(app.shell(), event.label);
  }
}

void on_resized(state::App& app, const Neighbours& neighbours, const shell::WindowEvent& event) {
  // Runs on every size change of the main window, whether or not an action is waiting.
  if (event.label == "main" && neighbours.resize_embedded_login_view) {
    if (auto resized = neighbours.resize_embedded_login_view(); !resized.has_value()) {
      warn("failed to resize embedded login view: " + resized.error().message);
    }
  }
  auto* state = app.try_state<ManagedWindowCloseState>();
  if (state == nullptr) return;
  // A waiting hide is carried out inside this call; only a waiting layout comes back. It has
  // already been removed from the state, so the warning below is not repeated at the next size
  // change.
  const std::optional<bool> layout = run_deferred_window_action(app.shell(), *state, event.label);
  if (!layout) return;
  if (event.label != "main") {
    warn("ignored deferred windowed layout for unsupported " + event.label + " window");
    return;
  }
  info("[window][layout] label=main action=apply-after-fullscreen-exit active=" + flag(*layout));
  auto applied = call_neighbour(neighbours.apply_main_window_layout, "apply_main_window_layout", *layout);
  if (!applied.has_value()) warn("failed to apply main window layout after fullscreen exit: " + applied.error().message);
}

}  // namespace

bool ManagedWindowCloseState::hide_pending(const std::string& label) const {
  std::lock_guard lock(hides_mutex_);
  return pending_hides_.count(label) != 0;
}

void ManagedWindowCloseState::add_hide(const std::string& label) {
  std::lock_guard lock(hides_mutex_);
  pending_hides_.insert(label);
}

bool ManagedWindowCloseState::take_hide(const std::string& label) {
  std::lock_guard lock(hides_mutex_);
  // Testing and removing happen under one lock, so of two threads asking for the same label only
  // one gets true and acts on it.
  return pending_hides_.erase(label) != 0;
}

// Empty means that nothing waits; a contained false is a real request for the inactive layout.
// Callers must not mix up the two.
std::optional<bool> ManagedWindowCloseState::layout_pending(const std::string& label) const {
  std::lock_guard lock(layouts_mutex_);
  auto found = pending_layouts_.find(label);
  if (found == pending_layouts_.end()) return std::nullopt;
  return found->second;
}

void ManagedWindowCloseState::set_layout(const std::string& label, bool active) {
  std::lock_guard lock(layouts_mutex_);
  // The last request wins: true followed by false leaves only false waiting.
  pending_layouts_[label] = active;
}

std::optional<bool> ManagedWindowCloseState::take_layout(const std::string& label) {
  std::lock_guard lock(layouts_mutex_);
  auto found = pending_layouts_.find(label);
  if (found == pending_layouts_.end()) return std::nullopt;
  // Copied before the erase, which invalidates the iterator.
  const bool active = found->second;
  pending_layouts_.erase(found);
  return active;
}

// The match is exact and case-sensitive. The array size must equal the number of labels: a larger
// one would leave empty entries at the end, and those would match an empty label.
bool closes_into_hide(std::string_view label) {
  static constexpr std::array<std::string_view, 7> kLabels = {
      "main", "settings", "language-picker", "recorder", "island-notice", "hot-word-toast", "ask-result"};
  for (std::string_view known : kLabels) {
    if (known == label) return true;
  }
  return false;
}

void hide_managed_window(shell::Shell& shell, ManagedWindowCloseState& state, const std::string& label) {
  // An entry means that an exit from fullscreen is already under way, possibly for a layout
  // change. The hide joins it instead of asking the shell again.
  if (state.has_entry(label)) {
    state.add_hide(label);
    info("[window][close] label=" + label + " action=coalesce-deferred-hide");
    return;
  }
  auto fullscreen = shell.is_fullscreen(label);
  if (!fullscreen.has_value()) {
    warn("failed to read fullscreen state for " + label + " window: " + fullscreen.error().message);
  } else if (fullscreen.value()) {
    // Recorded before the exit is requested, so that a size change arriving during that call
    // already finds it.
    state.add_hide(label);
    info("[window][close] label=" + label + " action=exit-fullscreen-before-hide");
    auto left = shell.set_fullscreen(label, false);
    if (left.has_value()) return;
    // Withdrawn because the window is hidden directly below; a leftover entry would hide it again
    // at a later size change, perhaps after it was reopened.
    state.take_hide(label);
    warn("failed to exit fullscreen before hiding " + label + " window: " + left.error().message);
  }
  // Reached when the window is not fullscreen, and also when the state cannot be read or left:
  // closing still hides the window then.
  hide_now(shell, label);
}

// True means that the layout was deferred and a later size change will deliver it; false means
// that the window is not fullscreen and the caller applies the layout itself. On an error no new
// layout is left waiting.
Result<bool> apply_layout_after_fullscreen(shell::Shell& shell, ManagedWindowCloseState& state,
                                           const std::string& label, bool active) {
  if (state.has_entry(label)) {
    state.set_layout(label, active);
    info("[window][layout] label=" + label + " action=coalesce-deferred-layout active=" + flag(active));
    return true;
  }
  auto fullscreen = shell.is_fullscreen(label);
  if (!fullscreen.has_value()) {
    return make_error(fullscreen.error().code,
                      "failed to read fullscreen state before changing " + label + " layout: " + fullscreen.error().message);
  }
  if (!fullscreen.value()) {
    // Drops a waiting layout, so that an older value cannot later replace the one the caller is
    // about to apply.
    state.take_layout(label);
    return false;
  }
  state.set_layout(label, active);
  info("[window][layout] label=" + label + " action=exit-fullscreen-before-layout active=" + flag(active));
  if (auto left = shell.set_fullscreen(label, false); !left.has_value()) {
    state.take_layout(label);
    return make_error(left.error().code,
                      "failed to exit fullscreen before changing " + label + " layout: " + left.error().message);
  }
  return true;
}

// Example: main is closed in fullscreen. A first size change that still reports fullscreen leaves
// the entry alone; the next one, out of fullscreen, hides the window. If a layout waits as well,
// the hide runs first and the layout is returned for the caller to apply.
std::optional<bool> run_deferred_window_action(shell::Shell& shell, ManagedWindowCloseState& state,
                                               const std::string& label) {
  if (!state.has_entry(label)) return std::nullopt;
  auto fullscreen = shell.is_fullscreen(label);
  if (!fullscreen.has_value()) {
    // Both entries are dropped so that a failing query is not repeated at each size change. The
    // hide is still carried out, but the layout is given up.
    const bool hide_was_pending = state.take_hide(label);
    state.take_layout(label);
    warn("failed to confirm fullscreen exit for deferred " + label + " action: " + fullscreen.error().message);
    if (hide_was_pending) hide_now(shell, label);
    return std::nullopt;
  }
  // Still fullscreen: the change has not arrived yet; the next size change tries again.
  if (fullscreen.value()) return std::nullopt;
  if (state.take_hide(label)) {
    info("[window][close] label=" + label + " action=hide-after-fullscreen-exit");
    hide_now(shell, label);
  }
  return state.take_layout(label);
}

void forget_managed_window(ManagedWindowCloseState& state, const std::string& label) {
  const bool hide = state.take_hide(label);
  // Both entries are taken before the test below; putting the calls into the || would skip this
  // one whenever a hide was waiting. A new window with the same label thus inherits nothing.
  const bool layout = state.take_layout(label).has_value();
  if (hide || layout) info("[window][lifecycle] label=" + label + " action=clear-deferred-on-destroy");
}

void handle_window_event(state::App& app, const Neighbours& neighbours, const shell::WindowEvent& event) {
  using shell::WindowEventKind;
  switch (event.kind) {
    case WindowEventKind::close_requested:
      release_capture(neighbours, event.label);
      on_close_requested(app, event);
      return;
    case WindowEventKind::destroyed:
      release_capture(neighbours, event.label);
      // The entries must go even though the window is gone, because they are keyed by label and
      // not by window.
      if (auto* state = app.try_state<ManagedWindowCloseState>()) forget_managed_window(*state, event.label);
      return;
    case WindowEventKind::focus_lost:
      // The main window keeps its capture when it loses focus; it is released only on close or
      // destruction.
      if (event.label == "main") return;
      release_capture(neighbours, event.label);
      if (event.label == "language-picker") {
        if (auto hidden = call_neighbour(neighbours.hide_language_picker, "hide_language_picker");
            !hidden.has_value()) {
          warn("failed to hide language picker after focus loss: " + hidden.error().message);
        }
      }
      return;
    case WindowEventKind::resized:
      on_resized(app, neighbours, event);
      return;
    case WindowEventKind::page_renewed:
      if (neighbours.page_renewed) neighbours.page_renewed(event.label);
      info("[window][lifecycle] label=" + event.label + " action=page-renewed");
      return;
    // Listed by name instead of under a default, so that compilers can warn when a new kind is not
    // handled.
    case WindowEventKind::focus_gained:
    case WindowEventKind::moved:
    case WindowEventKind::invalid:
      return;
  }
}

void handle_page_load(const Neighbours& neighbours, const shell::PageLoadEvent& event) {
  // Loads of other windows and earlier stages are ignored, so the main window is signalled only
  // once its page has finished.
  if (event.label != "main" || event.stage != shell::PageLoadStage::finished) return;
  const std::size_t colon = event.url.find(':');
  // A renewed page is only logged; it must not trigger the startup signal again.
  if (event.renewed) {
    info("[window][main] page-load=finished urlScheme=" + event.url.substr(0, colon) + " renewed=true");
    return;
  }
  // Only the part before the first colon is logged, not the full address: app:index gives app.
  // Without a colon, substr takes the whole text.
  info("[window][main] page-load=finished urlScheme=" + event.url.substr(0, colon));
  auto shown = call_neighbour(neighbours.signal_main_window_startup, "signal_main_window_startup",
                              std::string("page-load"));
  if (!shown.has_value()) warn("failed to show main window after page load: " + shown.error().message);
}

void on_second_instance(const Neighbours& neighbours, const std::vector<std::string>& args, const std::string&) {
  const bool autostart = state::launched_by_autostart(args);
  // Marked before the early return, so both kinds of launch are recorded.
  startup::mark_startup_phase("second-instance", autostart ? "autostart" : "manual");
  // An automatic launch must not bring the running window to the front; only a manual one does.
  if (autostart) return;
  auto shown = call_neighbour(neighbours.show_main_window, "show_main_window", core::code_location());
  if (!shown.has_value()) warn("failed to focus running instance: " + shown.error().message);
}

}  // namespace velmora::window_lifecycle
