/*
 * Drives the recorder overlay: picks its monitor, registers its placement and posts visibility
 * changes to the main thread, logging whether the foreground window stayed the same. The session
 * fields hold what is wanted; a posted visibility change or delayed hide reads them again when it
 * runs and drops itself if they have moved on. While the overlay is up, a chain of timers moves it
 * to the monitor under the cursor, and stepping the display generation ends an older chain.
 * Session fields are touched only inside `with`, and shell calls are made outside it.
 */
#include "windows/recorder_overlay.h"

#include <chrono>
#include <memory>
#include <sstream>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/runtime.h"
#include "windows/window_set.h"

namespace velmora::windows {
namespace {

constexpr std::string_view kWindowsTarget = "velmora_lib::windows";
constexpr std::string_view kOverlayTarget = "velmora_lib::windows::windows_overlay";
constexpr char kRecorderMissing[] = "录音浮窗尚未创建。";

std::string flag(bool value) { return value ? "true" : "false"; }
Error recorder_missing() { return make_error(ErrorCode::not_found, kRecorderMissing); }

// The right and bottom edges are excluded: a monitor at x 0 with width 1920 does not contain x
// 1920, which belongs to a neighbour starting there, so adjacent monitors never both match.
bool contains(const shell::Monitor& monitor, double x, double y) {
  return x >= monitor.position.x && y >= monitor.position.y && x < monitor.position.x + monitor.size.width &&
         y < monitor.position.y + monitor.size.height;
}

std::optional<shell::Monitor> primary_of(const std::vector<shell::Monitor>& monitors) {
  for (const auto& monitor : monitors) {
    if (monitor.primary) return monitor;
  }
  return std::nullopt;
}

// With a dictation, meaning a non-empty trace id, the overlay waits for a fresh frame; without one
// there is nothing to wait for.
bool visible_now(const RecorderSessionFields& fields) {
  return fields.fresh_frame_presented || fields.trace_id.empty();
}

// Runs on the main thread, possibly well after the request, so the current fields decide whether
// it still holds. The result is read back from the window, and failures are only logged.
void run_nonactivating_visibility(state::App& app, const std::string& trace_id, bool visible) {
  bool go_on = false;
  recorder_session(app).with([&](RecorderSessionFields& fields) {
    if (fields.trace_id != trace_id) return;
    // While the overlay is wanted, the request must agree with visible_now; otherwise only a hide
    // passes. With a trace id and no fresh frame yet, a hide goes on and a show is dropped.
    go_on = fields.recorder_visible ? visible == visible_now(fields) : !visible;
  });
  if (!go_on) return;
  auto& shell = app.shell();
  const auto failed = [&](const std::string& error) {
    core::log_error(kOverlayTarget,
                   "[window][recorder] nonactivating visibility failed visible=" + flag(visible) + ": " + error);
  };
  const std::uint64_t foreground_before = shell.foreground_window();
  // The handle itself is not used; a window without one ends here, before the visibility is
  // changed.
  if (auto handle = shell.native_handle(kRecorderLabel); !handle.has_value()) return failed(handle.error().message);
  if (auto set = shell.set_native_topmost_visible(kRecorderLabel, visible); !set.has_value()) {
    return failed(set.error().message);
  }
  auto actual = shell.is_visible(kRecorderLabel);
  const std::uint64_t foreground_after = shell.foreground_window();
  const bool actual_visible = actual.has_value() && actual.value();
  // Logged before the read-back is checked, so a failed read still leaves the foreground values in
  // the log, with actualVisible=false.
  core::log_info(kOverlayTarget, "[window][recorder] action=nonactivating-visibility visible=" + flag(visible) +
                                    " actualVisible=" + flag(actual_visible) +
                                    " foregroundPreserved=" + flag(foreground_before == foreground_after) +
                                    " foregroundBefore=" + std::to_string(foreground_before) +
                                    " foregroundAfter=" + std::to_string(foreground_after));
  if (!actual.has_value()) return failed(actual.error().message);
  if (actual_visible != visible) return failed("Recorder visibility did not match request");
  if (visible) return;
  // A show may have been requested since the first check, so the field is read again. A hide that
  // merely waits for a fresh frame has recorder_visible set and therefore sends no reset.
  bool still_hidden = false;
  recorder_session(app).with([&](RecorderSessionFields& fields) { still_hidden = !fields.recorder_visible; });
  if (still_hidden) (void)shell.emit_to(kRecorderLabel, kRecorderResetEvent, nlohmann::json(trace_id).dump());
}

// The trace id is copied now and travels with the task, so a change of dictation before it runs
// turns the task into a no-op.
Result<void> request_nonactivating_visibility(state::App& app, bool visible) {
  std::string trace_id;
  recorder_session(app).with([&](RecorderSessionFields& fields) { trace_id = fields.trace_id; });
  return app.shell().run_on_main([&app, trace_id, visible] { run_nonactivating_visibility(app, trace_id, visible); });
}

// Each step asks the main thread for the cursor and the monitors: the
// task's start and end are logged with the steps it took, so a task that
// outlives its overlay shows in the log.
void follow_step_after_period(state::App& app, std::uint64_t generation, std::uint64_t steps) {
  auto timer = std::make_shared<asio::steady_timer>(app.runtime().io(), std::chrono::milliseconds(kFollowPeriodMs));
  // The handler keeps its own timer alive: without the captured pointer the timer would be
  // destroyed on return, which cancels the wait.
  timer->async_wait([&app, generation, steps, timer](const std::error_code& error) {
    // Checked only after the wait, so an overtaken chain ends at its next tick. `steps` counts the
    // ticks before that one: ending at the third tick logs steps=2.
    if (error || overlay_display_generation().load() != generation) {
      core::log_info(kOverlayTarget, "[window][recorder] action=follow-cursor-ended generation=" +
                                        std::to_string(generation) + " steps=" + std::to_string(steps));
      return;
    }
    if (auto monitor = monitor_under_cursor(app.shell())) {
      auto followed = follow_cursor_monitor(app.shell(), kRecorderLabel, generation, monitor_area(*monitor));
      if (!followed.has_value()) {
        core::log_warn(kOverlayTarget, "[window][recorder] failed to follow cursor display: " + followed.error().message);
      }
    }
    // The next wait starts once this step is done, so steps of one chain never overlap. A failed
    // step or a cursor on no monitor does not end the chain.
    follow_step_after_period(app, generation, steps + 1);
  });
}

// Taking a new generation makes every older chain see a different number and end, leaving this one
// as the current chain.
void spawn_follow_cursor_task(state::App& app) {
  const std::uint64_t generation = ++overlay_display_generation();
  core::log_info(kOverlayTarget,
                "[window][recorder] action=follow-cursor-started generation=" + std::to_string(generation));
  follow_step_after_period(app, generation, 0);
}

std::string point_text(const std::optional<shell::ScreenPoint>& point) {
  if (!point) return "none";
  std::ostringstream out;
  out << "(" << point->x << ", " << point->y << ")";
  return out.str();
}

// The state is read first, both to skip an unchanged style and to log the visibility before the
// change. The visibility afterwards is only logged; a failed read shows as false.
void run_cursor_passthrough(state::App& app, bool ignore) {
  auto& shell = app.shell();
  const auto failed = [&](const std::string& error) {
    core::log_error(kOverlayTarget,
                   "[window][recorder] cursor passthrough failed ignore=" + flag(ignore) + ": " + error);
  };
  auto before = shell.window_state(kRecorderLabel);
  if (!before.has_value()) return failed(before.error().message);
  const std::uint64_t foreground_before = shell.foreground_window();
  // An unchanged style makes no system call.
  if (before.value().ignores_cursor_events == ignore) return;
  if (auto set = shell.set_ignore_cursor_events(kRecorderLabel, ignore); !set.has_value()) {
    return failed(set.error().message);
  }
  auto after = shell.is_visible(kRecorderLabel);
  core::log_info(kOverlayTarget, "[window][recorder] action=native-cursor-passthrough ignore=" + flag(ignore) +
                                    " visibleBefore=" + flag(before.value().visible) +
                                    " visibleAfter=" + flag(after.has_value() && after.value()) +
                                    " foregroundPreserved=" + flag(foreground_before == shell.foreground_window()));
}

void hide_recorder_after_feedback(state::App& app, const std::string& trace_id) {
  bool hide = false;
  recorder_session(app).with([&](RecorderSessionFields& fields) {
    // The dictation must be idle and still the same one, and both the hide request and the
    // feedback must belong to it; a newer dictation keeps its window.
    if (fields.recorder_status != records::RecorderStatus::idle || fields.trace_id != trace_id || !fields.hide_after_feedback ||
        fields.feedback_trace_id != trace_id) {
      return;
    }
    // Cleared in the same pass as the check, so a second task posted for the same trace id finds
    // nothing to do.
    fields.hide_after_feedback = false;
    hide = true;
  });
  if (!hide) return;
  if (auto hidden = hide_recorder_window(app); !hidden.has_value()) {
    core::log_warn(kWindowsTarget, "failed to hide recorder: " + hidden.error().message);
  }
  // Runs after a failed hide as well, because hide_recorder_window changes the session fields
  // before it can fail.
  if (const auto& sync = window_neighbours(app).sync_recorder_active) sync();
}

}  // namespace

RecorderSession& recorder_session(state::App& app) {
  if (auto* session = app.try_state<RecorderSession>()) return *session;
  // Without dictation control nobody else writes the fields: one set of our own.
  static RecorderSession standalone;
  return standalone;
}

// An accessor, when set, receives the work in place of this object's own mutex and fields.
void RecorderSession::with(const std::function<void(RecorderSessionFields&)>& work) {
  if (access_) {
    access_(work);
    return;
  }
  std::lock_guard lock(mutex_);
  work(fields_);
}

// Gives the caller one consistent set of fields to read without staying inside `with`.
RecorderSessionFields RecorderSession::copy() {
  RecorderSessionFields copied;
  with([&](RecorderSessionFields& fields) { copied = fields; });
  return copied;
}

// Compares with the full monitor bounds, not the work area, so a point over the taskbar still
// finds its monitor. A point in a gap between monitors finds none.
std::optional<shell::Monitor> monitor_at(const std::vector<shell::Monitor>& monitors, double x, double y) {
  for (const auto& monitor : monitors) {
    if (contains(monitor, x, y)) return monitor;
  }
  return std::nullopt;
}

MonitorArea monitor_area(const shell::Monitor& monitor) {
  return {{monitor.work_area_position.x, monitor.work_area_position.y, monitor.work_area_size.width,
           monitor.work_area_size.height},
          monitor.scale_factor};
}

// A failed cursor or monitor query also answers nothing, so callers treat it like a cursor on no
// monitor.
std::optional<shell::Monitor> monitor_under_cursor(shell::Shell& shell) {
  auto cursor = shell.cursor_position();
  if (!cursor.has_value()) return std::nullopt;
  auto monitors = shell.monitors();
  if (!monitors.has_value()) return std::nullopt;
  return monitor_at(monitors.value(), cursor.value().x, cursor.value().y);
}

// Tries the monitor under the cursor, then the one holding the target centre, then the primary.
// The placement is registered before the session fields change, so a placement error leaves
// recorder_visible as it was.
Result<void> present_recorder_window(state::App& app, std::optional<shell::ScreenPoint> target_centre) {
  if (const auto& clear = window_neighbours(app).clear_island_notice) clear();
  auto& shell = app.shell();
  if (!shell.has_window(kRecorderLabel)) return recorder_missing();
  // Ends the earlier follow chain first, so its steps cannot re-place the window while a monitor
  // is being chosen here.
  ++overlay_display_generation();

  std::optional<shell::Monitor> chosen = monitor_under_cursor(shell);
  std::string source = "cursor";
  if (!chosen && target_centre) {
    if (auto monitors = shell.monitors(); monitors.has_value()) {
      chosen = monitor_at(monitors.value(), target_centre->x, target_centre->y);
      source = "focused-window";
    }
  }
  // In this last attempt a failed monitor query is an error. A list without a primary monitor
  // leaves the choice empty, and then only the size is set.
  if (!chosen) {
    auto monitors = shell.monitors();
    if (!monitors.has_value()) return monitors.error();
    chosen = primary_of(monitors.value());
    source = "primary";
  }
  if (chosen) {
    core::log_info(kWindowsTarget, "[window][recorder] monitorSource=" + source + " monitor=" +
                                      (chosen->name.empty() ? std::string("none") : chosen->name) +
                                      " targetWindowCenter=" + point_text(target_centre) +
                                      " targetScale=" + std::to_string(chosen->scale_factor) + " units=physical");
    auto placement = compute_overlay_placement(bottom_centre_placement(monitor_area(*chosen), kRecorderMargin),
                                               kRecorderWidth, kRecorderHeight);
    if (!placement.has_value()) return placement.error();
    if (auto registered = register_overlay_placement(shell, kRecorderLabel, placement.value());
        !registered.has_value()) {
      return registered;
    }
  } else if (auto sized = shell.set_size(kRecorderLabel, {kRecorderWidth, kRecorderHeight}); !sized.has_value()) {
    return sized;
  }

  bool visible = false;
  // The overlay is marked as wanted even if it may not be seen yet: for a dictation without a
  // fresh frame `visible` is false and the request below is a hide.
  recorder_session(app).with([&](RecorderSessionFields& fields) {
    fields.recorder_visible = true;
    visible = visible_now(fields);
  });
  if (auto requested = request_nonactivating_visibility(app, visible); !requested.has_value()) return requested;
  // Started last, so a refused visibility request leaves no chain behind. The generation steps a
  // second time here: from 4, it becomes 5 above and 6 for the new chain.
  spawn_follow_cursor_task(app);
  return {};
}

Result<void> show_recorder_window(state::App& app) { return present_recorder_window(app, std::nullopt); }

// Fields, generation and placement are cleared before the window check, so a missing window still
// ends the follow chain. Clearing recorder_visible is also what lets the posted hide pass its
// check, and clearing the frame flag makes the next dictation wait for a new frame.
Result<void> hide_recorder_window(state::App& app) {
  recorder_session(app).with([](RecorderSessionFields& fields) {
    fields.recorder_visible = false;
    fields.fresh_frame_presented = false;
  });
  ++overlay_display_generation();
  forget_overlay_placement(kRecorderLabel);
  if (!app.shell().has_window(kRecorderLabel)) return recorder_missing();
  return request_nonactivating_visibility(app, false);
}

Result<void> resize_recorder_window(state::App& app, double logical_width, double logical_height) {
  auto& shell = app.shell();
  if (!shell.has_window(kRecorderLabel)) return recorder_missing();
  std::optional<OverlayPlacement> snapshot;
  if (auto entry = OverlayPlacementRegistry::instance().entry(kRecorderLabel)) snapshot = entry->placement;
  std::optional<shell::Monitor> monitor;
  auto monitors = shell.monitors();
  if (monitors.has_value()) {
    if (snapshot) {
      const auto& area = snapshot->work_area;
      // The centre of the stored work area identifies the monitor the overlay was placed on,
      // wherever the cursor is now. An area at x 1920, y 0, sized 1920 x 1040, gives the point
      // (2880, 520).
      monitor = monitor_at(monitors.value(), area.x + area.width * 0.5, area.y + area.height * 0.5);
    }
    // If that monitor is gone or nothing was stored, the window's top-left corner decides, and
    // after that the primary monitor.
    if (!monitor) {
      if (auto frame = shell.native_frame(kRecorderLabel); frame.has_value()) {
        monitor = monitor_at(monitors.value(), frame.value().x, frame.value().y);
      }
    }
    if (!monitor) monitor = primary_of(monitors.value());
  }
  if (!monitor) return make_error(ErrorCode::unavailable, "录音浮窗显示器不可用。");
  return resize_overlay_placement(shell, kRecorderLabel, snapshot, monitor_area(*monitor), logical_width,
                                  logical_height);
}

// The answer covers only a missing window and a refused post; what fails later on the main thread
// is only logged.
Result<void> apply_recorder_cursor_passthrough(state::App& app, bool ignore) {
  if (!app.shell().has_window(kRecorderLabel)) return recorder_missing();
  return app.shell().run_on_main([&app, ignore] { run_cursor_passthrough(app, ignore); });
}

// The conditions for hiding are checked when the task runs, not here, so success means only that
// the task was accepted.
Result<void> schedule_recorder_hide(state::App& app, const std::string& trace_id) {
  return app.shell().run_on_main([&app, trace_id] { hide_recorder_after_feedback(app, trace_id); });
}

}  // namespace velmora::windows
