/*
 * Brings the main window forward and switches it between the user's layout and the fixed
 * onboarding one. Start-up signals pass a visibility gate before they reach show_main_window,
 * while page requests go there directly and then send their event. Entering onboarding first
 * captures the user's bounds, then applies the fixed layout, at once or after fullscreen has been
 * left; leaving it plays the capture back and drops it. The state objects are looked up in the app
 * at each use and may be absent, which each user handles in its own way.
 */
#include "windows/main_window.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "autostart/autostart.h"
#include "core/log.h"
#include "startup/startup.h"
#include "window_lifecycle/window_lifecycle.h"
#include "windows/window_set.h"

namespace velmora::windows {
namespace {

constexpr std::string_view kTarget = "velmora_lib::windows";
// Logical pixels. Serves as both minimum and actual size during onboarding, and as the fallback
// size when there is no capture to restore.
constexpr shell::LogicalSize kOnboardingSize{880, 600};

std::string flag(bool value) { return value ? "true" : "false"; }
Error main_missing() { return make_error(ErrorCode::not_found, "主窗口尚未创建。"); }
// Invalid UTF-8 is replaced rather than reported: with the default handler, dump would throw on
// such text. The other arguments are the defaults for compact output.
std::string json_text(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

MainWindowLayoutState* layout_state(state::App& app) { return app.try_state<MainWindowLayoutState>(); }

// Outer position with inner size, the same pair that restore_user_layout writes back through
// set_position and set_physical_size. Mixing in an outer size would make the window grow by its
// frame on each round trip.
struct Bounds {
  shell::PhysicalPosition position;
  shell::PhysicalSize size;
};

// Normal bounds: a maximized window is restored first so that they can be read.
Result<Bounds> read_normal_bounds(shell::Shell& shell, bool maximized) {
  if (maximized) {
    if (auto restored = shell.set_maximized(kMainLabel, false); !restored.has_value()) return restored.error();
  }
  auto state = shell.window_state(kMainLabel);
  if (!state.has_value()) return state.error();
  return Bounds{state.value().outer_position, state.value().inner_size};
}

Result<bool> is_maximized(shell::Shell& shell) {
  auto state = shell.window_state(kMainLabel);
  if (!state.has_value()) return state.error();
  return state.value().maximized;
}

// Asks first, so that a window which is not maximized gets no needless state change.
Result<void> unmaximize_if_needed(shell::Shell& shell) {
  auto maximized = is_maximized(shell);
  if (!maximized.has_value()) return maximized.error();
  if (!maximized.value()) return {};
  return shell.set_maximized(kMainLabel, false);
}

// The order matters: a maximized window is brought back to normal before it is sized, and centring
// comes last because it depends on the final size. A failing step returns at once and leaves the
// earlier ones in force.
Result<void> enter_onboarding_layout(shell::Shell& shell) {
  if (auto done = unmaximize_if_needed(shell); !done.has_value()) return done;
  if (auto done = shell.set_min_size(kMainLabel, kOnboardingSize); !done.has_value()) return done;
  if (auto done = shell.set_size(kMainLabel, kOnboardingSize); !done.has_value()) return done;
  if (auto done = shell.set_resizable(kMainLabel, false); !done.has_value()) return done;
  return shell.center(kMainLabel);
}

Result<void> restore_user_layout(shell::Shell& shell, MainWindowLayoutState* state,
                                 const std::optional<CapturedMainWindowLayout>& captured);

}  // namespace

// The declaration's default argument is evaluated where the function is called, so a bare
// call_site() names the caller's line, not this one.
std::string call_site(std::source_location where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line());
}

Result<void> show_main_window(state::App& app, const std::string& site) {
  startup::mark_startup_phase("main-show-request", site);
  auto& shell = app.shell();
  if (!shell.has_window(kMainLabel)) return main_missing();
  bool minimized = false;
  // Asked before the show. If the state cannot be read, the window is taken as not minimized, and
  // showing and focusing still go ahead.
  if (auto state = shell.window_state(kMainLabel); state.has_value()) {
    minimized = state.value().minimized;
  } else {
    core::log_warn(kTarget, "[window][main] state=minimized unavailable error=" + state.error().message);
  }
  if (auto shown = shell.show(kMainLabel); !shown.has_value()) return shown;
  if (minimized) {
    if (auto restored = shell.unminimize(kMainLabel); !restored.has_value()) return restored;
  }
  return shell.set_focus(kMainLabel);
}

Result<void> signal_main_window_startup(state::App& app, const std::string& signal) {
  startup::mark_startup_phase("main-startup-signal", signal);
  // A manual launch is decided at entry (StartupVisibility), so its early
  // signals already pass; only an autostart launch waits for set-up's end.
  auto* visibility = app.try_state<autostart::StartupVisibility>();
  // Without the visibility state the signal counts as suppressed. Suppression is a success to the
  // caller, so a good result does not mean that the window is visible.
  if (visibility != nullptr && visibility->request_show()) return show_main_window(app, call_site());
  startup::mark_startup_phase("main-show-suppressed", signal);
  return {};
}

Result<void> open_main_window_page(state::App& app, const std::string& page) {
  // A failed show ends the request here, and the page event is not sent.
  if (auto shown = show_main_window(app, call_site()); !shown.has_value()) return shown;
  return app.shell().emit_to(kMainLabel, kSelectPageEvent, json_text(page));
}

void emit_app_notice(state::App& app, const std::string& text) {
  auto* notices = app.try_state<MainNotices>();
  if (notices == nullptr) {
    core::log_warn(kTarget, "app notice dropped before the notice state exists: " + text);
    return;
  }
  notices->emit_or_hold(text);
}

void MainPageReadiness::page_renewed() {
  std::lock_guard lock(mutex_);
  // Copies the flag instead of setting true: a page renewed before any report leaves it false, so
  // the first report still counts as the start's.
  renewed_after_report_ = reported_;
}

bool MainPageReadiness::report_is_the_starts() {
  std::lock_guard lock(mutex_);
  reported_ = true;
  // The exchange uses the mark up. Report, renewal, report, report gives true, then false, then
  // true again.
  return !std::exchange(renewed_after_report_, false);
}

void main_renderer_ready(state::App& app) {
  // Comes before the readiness check, so that a renewed page also gets the held notices although
  // it returns early below. Without a readiness state every report is treated as the start's.
  if (auto* notices = app.try_state<MainNotices>()) notices->release_held();
  if (auto* readiness = app.try_state<MainPageReadiness>(); readiness != nullptr && !readiness->report_is_the_starts()) {
    core::log_info(kTarget, "[window][main] renderer-ready renewed=true");
    return;
  }
  if (auto shown = signal_main_window_startup(app, "renderer-ready"); !shown.has_value()) {
    core::log_warn(kTarget, "failed to show ready main window: " + shown.error().message);
  }
}

std::optional<CapturedMainWindowLayout> MainWindowLayoutState::captured() const {
  std::lock_guard lock(mutex_);
  // A copy is returned, so callers can work with it through slow shell calls without holding the
  // lock.
  return captured_;
}

void MainWindowLayoutState::capture_if_empty(const CapturedMainWindowLayout& layout) {
  std::lock_guard lock(mutex_);
  // Test and write share one lock. Overwriting would lose the user's layout, because on a second
  // activation the window already has the onboarding bounds.
  if (!captured_) captured_ = layout;
}

void MainWindowLayoutState::refresh_after_fullscreen(std::int32_t x, std::int32_t y, std::uint32_t width,
                                                     std::uint32_t height, bool maximized) {
  std::lock_guard lock(mutex_);
  // Does nothing without a capture or once the bounds have been refreshed. The fullscreen flag is
  // left as it was, so the restore still returns to fullscreen.
  if (!captured_ || !captured_->refresh_after_fullscreen) return;
  captured_->x = x;
  captured_->y = y;
  captured_->width = width;
  captured_->height = height;
  captured_->maximized = maximized;
  captured_->refresh_after_fullscreen = false;
}

void MainWindowLayoutState::forget_capture() {
  std::lock_guard lock(mutex_);
  captured_.reset();
}

Result<void> set_main_window_onboarding_layout(state::App& app, bool active) {
  auto& shell = app.shell();
  if (!shell.has_window(kMainLabel)) return main_missing();
  MainWindowLayoutState* state = layout_state(app);
  // Only entering onboarding captures, and only when nothing is held yet. A failed query ends the
  // call before any layout step.
  if (active && state != nullptr && !state->captured().has_value()) {
    auto fullscreen = shell.is_fullscreen(kMainLabel);
    if (!fullscreen.has_value()) return fullscreen.error();
    auto maximized = is_maximized(shell);
    if (!maximized.has_value()) return maximized.error();
    // While fullscreen, the window is not taken out of its maximized state here; the bounds are
    // read as they stand and marked for a later refresh.
    auto bounds = read_normal_bounds(shell, maximized.value() && !fullscreen.value());
    if (!bounds.has_value()) return bounds.error();
    // Fullscreen is passed twice: once as the mode to return to, once as the request to re-read
    // the bounds. A maximized window that is not fullscreen ends in true, false, false.
    state->capture_if_empty({bounds.value().position.x, bounds.value().position.y,
                             static_cast<std::uint32_t>(bounds.value().size.width),
                             static_cast<std::uint32_t>(bounds.value().size.height), maximized.value(),
                             fullscreen.value(), fullscreen.value()});
    core::log_info(kTarget, "[window][layout] label=main action=capture-before-onboarding maximized=" +
                               flag(maximized.value()) + " fullscreen=" + flag(fullscreen.value()));
  }
  auto* close_state = app.try_state<window_lifecycle::ManagedWindowCloseState>();
  if (close_state != nullptr) {
    auto deferred = window_lifecycle::apply_layout_after_fullscreen(shell, *close_state, kMainLabel, active);
    if (!deferred.has_value()) return deferred.error();
    // The layout has been put off, so applying it here as well would act on a window that is still
    // fullscreen.
    if (deferred.value()) return {};
  }
  return apply_main_window_layout(app, active);
}

Result<void> apply_main_window_layout(state::App& app, bool active) {
  auto& shell = app.shell();
  if (!shell.has_window(kMainLabel)) return main_missing();
  MainWindowLayoutState* state = layout_state(app);
  const auto captured = state != nullptr ? state->captured() : std::nullopt;
  // Must run before the onboarding size is set below, or the refresh would record that size as the
  // user's. A captured value implies that state is not null.
  if (active && captured && captured->refresh_after_fullscreen) {
    auto maximized = is_maximized(shell);
    if (!maximized.has_value()) return maximized.error();
    auto bounds = read_normal_bounds(shell, maximized.value());
    if (!bounds.has_value()) return bounds.error();
    state->refresh_after_fullscreen(bounds.value().position.x, bounds.value().position.y,
                                    static_cast<std::uint32_t>(bounds.value().size.width),
                                    static_cast<std::uint32_t>(bounds.value().size.height), maximized.value());
  }
  if (auto done = shell.set_maximizable(kMainLabel, !active); !done.has_value()) return done;
  core::log_info(kTarget, "[window][layout] label=main action=apply active=" + flag(active));
  if (active) return enter_onboarding_layout(shell);
  // The onboarding limits are lifted before the restore; otherwise its minimum of 880 by 600 would
  // stand in the way of a smaller user size.
  if (auto done = shell.set_resizable(kMainLabel, true); !done.has_value()) return done;
  if (auto done = shell.set_min_size(kMainLabel, std::nullopt); !done.has_value()) return done;
  return restore_user_layout(shell, state, state != nullptr ? state->captured() : std::nullopt);
}

namespace {

Result<void> restore_user_layout(shell::Shell& shell, MainWindowLayoutState* state,
                                 const std::optional<CapturedMainWindowLayout>& captured) {
  // With nothing captured, the window becomes an ordinary resizable one of the onboarding size in
  // the centre of the screen.
  if (!captured) {
    if (auto done = shell.set_size(kMainLabel, kOnboardingSize); !done.has_value()) return done;
    return shell.center(kMainLabel);
  }
  // Normal bounds go in first and the modes follow, so that leaving maximized or fullscreen later
  // returns to the user's own bounds. The captured values are physical pixels, hence
  // set_physical_size here and not set_size.
  if (auto done = unmaximize_if_needed(shell); !done.has_value()) return done;
  const shell::PhysicalSize size{static_cast<std::int32_t>(captured->width), static_cast<std::int32_t>(captured->height)};
  if (auto done = shell.set_physical_size(kMainLabel, size); !done.has_value()) return done;
  if (auto done = shell.set_position(kMainLabel, {captured->x, captured->y}); !done.has_value()) return done;
  if (captured->maximized) {
    if (auto done = shell.set_maximized(kMainLabel, true); !done.has_value()) return done;
  }
  if (captured->fullscreen) {
    if (auto done = shell.set_fullscreen(kMainLabel, true); !done.has_value()) return done;
  }
  // Dropped only once every step went through: a failed restore can be retried.
  state->forget_capture();
  core::log_info(kTarget, "[window][layout] label=main action=restore-after-onboarding maximized=" +
                             flag(captured->maximized) + " fullscreen=" + flag(captured->fullscreen));
  return {};
}

}  // namespace

}  // namespace velmora::windows
