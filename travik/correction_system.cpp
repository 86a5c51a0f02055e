// Correction tracking on this desktop: the tick and wall clocks, real waits,
// and field readings through the isolated snapshot worker process.

#include <windows.h>

#include <chrono>
#include <memory>

#include "travik/correction_engine.h"
#include "travik/correction_system.h"
#include "travik/std_streams.h"
#include "worker/automation_com.h"
#include "worker/isolated_snapshot.h"

namespace travik {

CorrectionClock system_correction_clock() {
  return CorrectionClock{[] { return static_cast<std::uint64_t>(GetTickCount64()); },
                         [] {
                           return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                std::chrono::system_clock::now().time_since_epoch())
                                                                .count());
                         }};
}

CorrectionEngineSystem system_correction_engine() {
  CorrectionEngineSystem system;
  system.clock = system_correction_clock();
  system.wait_until = [tick = system.clock.tick_ms](std::unique_lock<std::mutex>& lock,
                                                    std::condition_variable& changed, std::uint64_t until) {
    if (until == kWaitForever) {
      changed.wait(lock);
      return;
    }
    const std::uint64_t now = tick();
    if (until > now) changed.wait_for(lock, std::chrono::milliseconds(until - now));
  };
  // Only the correction worker thread reads fields, so the back-off needs no lock.
  auto backoff = std::make_shared<std::uint64_t>(0);
  system.read_snapshot = [backoff, tick = system.clock.tick_ms](mirelle::EditableInputSnapshot& snapshot,
                                                                bool with_selection) {
    return read_snapshot_for_correction(
        *backoff, snapshot, with_selection, mirelle::automation_readings_possible(),
        [](bool selection, mirelle::EditableInputSnapshot& out) {
          SnapshotWorkerRun run;
          run.result = mirelle::run_isolated_snapshot_worker(L"--correction-snapshot-worker", selection,
                                                             kSnapshotBudgetMs, out, &run.exit_code);
          return run;
        },
        tick, write_stderr_line);
  };
  return system;
}

}  // namespace travik
