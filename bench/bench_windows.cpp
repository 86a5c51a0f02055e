// The overlay figures.
// - In-process: one follow-cursor step that finds the monitor unchanged
//   (lock, look-up, comparison), with the allocations it makes.
// - On the Qt backend (a display is needed; without one the program starts
//   itself again under xvfb-run): present_recorder_window until the overlay
//   is mapped at its frame as read back, and an opening of the hidden
//   settings window from a task until its reply.
// Prints "name value unit" lines.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/median.h"
#include "bench/qt_display.h"
#include "context/context.h"
#include "core/runtime.h"
#include "shell/headless_shell.h"
#include "shell/qt/qt_shell.h"
#include "state/registry.h"
#include "windows/overlay_placement.h"
#include "windows/recorder_overlay.h"
#include "windows/settings_window.h"
#include "windows/window_set.h"

namespace {

// Atomic because operator new may be called from several threads at once.
std::atomic<long> g_allocations{0};

}  // namespace

// Replaces the global allocator so that allocations can be counted across the whole process,
// whichever thread makes them. malloc(0) may return null without having failed, so a request for 0
// bytes asks for 1 instead of ending in bad_alloc.
void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// Has to match the malloc above, so both forms of delete hand the memory to free.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using namespace velmora;
using clock_type = std::chrono::steady_clock;

using velmora::bench::median;

// Stores a placement for the label, then repeats the step with the same monitor and the generation
// read just before, so that nothing differs between steps. The median is per step; the allocation
// count is the total over all 2,000 x 1,000 = 2,000,000 steps.
void follow_step_unchanged(shell::Shell& shell) {
  const windows::MonitorArea monitor{{0, 0, 1920, 1040}, 1.0};
  auto placement =
      windows::compute_overlay_placement(windows::bottom_centre_placement(monitor, 32), 377, 246).value();
  const std::string label = "bench-overlay";
  windows::OverlayPlacementRegistry::instance().store(label, placement);
  const auto generation = windows::overlay_display_generation().load();
  // One step is too short to time alone, so the two clock readings are shared by 1,000 of them: a
  // batch of 50 us gives 50 ns a step.
  constexpr int kBatch = 1000;
  std::vector<double> per_step;
  long allocations = 0;
  for (int sample = 0; sample < 2000; ++sample) {
    const long before = g_allocations.load();
    const auto started = clock_type::now();
    for (int step = 0; step < kBatch; ++step) {
      (void)windows::follow_cursor_monitor(shell, label, generation, monitor);
    }
    const auto took = clock_type::now() - started;
    // Read before push_back, so the growth of `per_step` is not counted as the step's own
    // allocations.
    allocations += g_allocations.load() - before;
    per_step.push_back(std::chrono::duration<double, std::nano>(took).count() / kBatch);
  }
  std::printf("overlay_follow_step_unchanged_median %.1f ns\n", median(per_step));
  std::printf("overlay_follow_step_unchanged_allocations %ld count\n", allocations);
}

// Polls `done` about every 200 us until it holds or the limit has passed, so a timed wait can read
// late by roughly one sleep. With a limit of zero, `done` is never asked.
template <typename F>
bool wait_for(F&& done, std::chrono::milliseconds limit) {
  const auto deadline = clock_type::now() + limit;
  while (clock_type::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

int qt_figures(int argc, char** argv) {
  context::AppContext context = context::make_app_context();
  shell::QtShellOptions options;
  options.identity = context.identity();
  options.assets = context.assets;
  auto shell = shell::make_qt_shell(argc, argv, options);
  core::Runtime runtime(core::RuntimeOptions{2, 1});
  state::App app(runtime, platform::AppPaths{}, {"bench_windows"});
  app.attach_shell(*shell);
  for (const char* label : {"main", "settings", "recorder"}) (void)shell->create_window(windows::window_description(label));

  std::vector<double> present_ms;
  std::vector<double> settings_ms;
  // The samples run on a worker thread because they sleep while waiting for windows; on the loop's
  // own thread those waits would hold up the events they wait for. A failed step leaves the lambda
  // early, and the medians then come from the samples already taken, unless a list is still empty.
  bench::beside_the_loop(*shell, [&] {
    (void)shell->set_focus("main");
    for (int sample = 0; sample < 40; ++sample) {
      const auto started = clock_type::now();
      if (!windows::present_recorder_window(app, std::nullopt).has_value()) return;
      auto placed = windows::OverlayPlacementRegistry::instance().entry("recorder");
      const bool mapped = wait_for(
          [&] {
            // Visible alone is not enough: the frame read back must also equal the stored
            // placement before the sample ends.
            auto frame = shell->native_frame("recorder");
            return shell->is_visible("recorder").value_or(false) && placed && frame.has_value() &&
                   frame.value() == placed->placement.frame;
          },
          std::chrono::seconds(5));
      if (!mapped) return;
      present_ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - started).count());
      (void)windows::hide_recorder_window(app);
      // Lets the overlay go away before the next sample, which should start from a hidden window.
      // This wait is outside the timed part.
      wait_for([&] { return !shell->is_visible("recorder").value_or(true); }, std::chrono::seconds(5));
    }
    for (int sample = 0; sample < 40; ++sample) {
      (void)shell->hide("settings");
      // Started after the hide, so only the opening is timed.
      const auto started = clock_type::now();
      if (!windows::run_settings_window_task(app, "shortcuts").has_value()) return;
      settings_ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - started).count());
    }
  });
  // Moves the generation on before the runtime stops, so a step still holding the earlier number
  // no longer holds the current one.
  ++windows::overlay_display_generation();
  runtime.stop();
  if (present_ms.empty() || settings_ms.empty()) {
    std::fprintf(stderr, "bench_windows: the Qt figures could not be taken\n");
    return 1;
  }
  std::printf("recorder_present_mapped_median %.2f ms\n", median(present_ms));
  std::printf("settings_window_open_hidden_median %.2f ms\n", median(settings_ms));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first because it may replace the process with a new run under xvfb-run, and figures
  // taken earlier would be lost and measured again.
  bench::ensure_display(argv, "bench_windows");
  shell::HeadlessShell headless;
  follow_step_unchanged(headless);
  return qt_figures(argc, argv);
}
