/*
 * Builds a recorder window, two monitors, a cursor on A and a managed session for each test, with
 * short ways to change the session and read results back. Work posted to the main thread waits for
 * run_pending, so a test acts, runs the queue, then reads. Placement records are shared by the
 * whole process, so they are cleared both before and after a test.
 */
#pragma once

// The recorder overlay over the headless shell with two monitors: A, the
// primary (1920 x 1080, work area 1920 x 1040, scale 1) and B to its right
// (2560 x 1440, work area 2560 x 1400, scale 2), and session fields of its own.

#include "tests/support/core_test_support.h"
#include "windows/overlay_placement.h"
#include "windows/recorder_overlay.h"
#include "windows/window_set.h"

namespace velmora::windows_test {

inline shell::Monitor monitor(const char* name, std::int32_t x, std::int32_t width, std::int32_t height,
                              std::int32_t work_height, double scale, bool primary) {
  shell::Monitor monitor;
  monitor.name = name;
  monitor.position = {x, 0};
  monitor.size = {width, height};
  monitor.work_area_position = {x, 0};
  monitor.work_area_size = {width, work_height};
  monitor.scale_factor = scale;
  monitor.primary = primary;
  return monitor;
}

// Frames are centred in the monitor's width and end 32 logical pixels below the work area. On A:
// (1920 - 377) / 2 = 771.5, rounded to 772, and 826 + 246 = 1040 + 32. On B the sizes double: 1920
// + (2560 - 754) / 2 = 2823, and 972 + 492 = 1400 + 64.
inline constexpr shell::PhysicalFrame kFrameOnA{772, 826, 377, 246};
inline constexpr shell::PhysicalFrame kFrameOnB{2823, 972, 754, 492};
inline constexpr shell::PhysicalPosition kOnA{100, 100};
inline constexpr shell::PhysicalPosition kOnB{2500, 100};

class RecorderFixture {
 public:
  RecorderFixture() {
    windows::forget_overlay_placement(windows::kRecorderLabel);
    windows::forget_overlay_placement(windows::kHotWordToastLabel);
    (void)core.shell.create_window(windows::window_description(windows::kRecorderLabel));
    core.shell.set_monitors({monitor("A", 0, 1920, 1080, 1040, 1.0, true), monitor("B", 1920, 2560, 1440, 1400, 2.0, false)});
    core.shell.set_cursor_position(kOnA);
    core.shell.run_pending();
    session = &core.app.manage(std::make_shared<windows::RecorderSession>());
  }
  ~RecorderFixture() {
    // Ends a follow task still waiting on its timer.
    ++windows::overlay_display_generation();
    windows::forget_overlay_placement(windows::kRecorderLabel);
    windows::forget_overlay_placement(windows::kHotWordToastLabel);
  }

  void set(const std::function<void(windows::RecorderSessionFields&)>& change) { session->with(change); }
  // Returns a copy, so fetch it again after the queue has run.
  shell::HeadlessWindow recorder() { return *core.shell.window(windows::kRecorderLabel); }
  shell::PhysicalFrame frame() { return core.shell.native_frame(windows::kRecorderLabel).value(); }
  // Payloads are JSON text, so the trace id t1 reads back with its quotes.
  std::vector<std::string> resets() {
    std::vector<std::string> payloads;
    for (const auto& event : core.shell.emitted_to(windows::kRecorderLabel)) {
      if (event.event == windows::kRecorderResetEvent) payloads.push_back(event.payload_json);
    }
    return payloads;
  }

  // Declared before core, so it is destroyed after it and still stands while core is torn down.
  core_test::LogCapture log;
  core_test::CoreApp core;
  windows::RecorderSession* session = nullptr;
};

}  // namespace velmora::windows_test
