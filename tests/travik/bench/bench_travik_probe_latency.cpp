// "probe_input_target" to its "input_target_capability" line under Wine:
// the probe worker, the budgeted probe thread and the capability walk, on a
// scripted provider that answers at once. Prints "name value unit".

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "tests/travik/scripted_scope.h"
#include "tests/worker/scripted_automation.h"
#include "travik/input_target_probe.h"
#include "travik/probe_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int main() {
  // Static, like the queue below, so that both outlive main's own variables.
  static mirelle::testing::ScriptedAutomation automation;
  mirelle::testing::ScriptedElement edit;
  edit.value = mirelle::testing::ScriptedValuePattern{u"", false};
  automation.chain = {edit};
  constexpr std::uint64_t kTarget = 0x1234;
  travik::ProbeWindows windows{[](std::uint64_t) { return true; }, [] { return kTarget; }};
  static travik::ProbeQueue queue(
      travik::make_input_target_probe([] { return std::make_unique<travik::testing::ScriptedScope>(&automation); }, windows),
      [] { return static_cast<std::uint64_t>(0); });

  std::mutex mutex;
  std::condition_variable answered;
  std::vector<double> latencies_ms;
  for (int run = 0; run < 200; ++run) {
    bool done = false;
    const auto start = Clock::now();
    // The callback refers to this round's locals. They stay valid because the wait below does not
    // end before the callback has set `done`.
    queue.queue("bench", kTarget, [&](std::string_view) {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      answered.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also covers an answer that came before the wait began, when the notification
    // had no one to wake.
    answered.wait(lock, [&] { return done; });
    // The time includes waking this thread, as the clock is read after the wait.
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  // With 200 runs this is index 100, the upper of the two middle values.
  std::printf("probe_input_target_capability_median %.3f ms\n", latencies_ms[latencies_ms.size() / 2]);
  return 0;
}
