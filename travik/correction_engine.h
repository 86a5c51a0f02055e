#pragma once

// Correction tracking: one observation at a time follows an insertion from
// the paste's dispatch through its arming and the user's typing to its end,
// on a worker thread of its own, with a watchdog that ends it at its
// terminal deadline even while the worker is stuck in a field reading.
// Clock, waits and field readings are function objects, so tests run the
// engine on virtual time without threads.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "travik/correction_observation.h"
#include "travik/helper_parts.h"
#include "worker/editable_input_snapshot.h"
#include "worker/isolated_snapshot.h"

namespace travik {

inline constexpr std::uint64_t kPasteDispatchWaitMs = 15000;
inline constexpr std::uint64_t kLocateRetryMs = 250;
inline constexpr int kLocateAttempts = 5;
inline constexpr std::uint64_t kStableEditMs = 400;
inline constexpr std::uint64_t kRecentKeyMs = 1000;
inline constexpr std::int32_t kMaxFieldUnits = 200000;
inline constexpr std::uint32_t kSnapshotBudgetMs = 1500;
inline constexpr std::uint64_t kSnapshotBackoffMs = 5000;
inline constexpr std::uint64_t kWaitForever = ~std::uint64_t{0};

struct SnapshotWorkerRun {
  mirelle::SnapshotWorkerResult result = mirelle::SnapshotWorkerResult::failed;
  std::optional<std::uint32_t> exit_code;
};
// The isolated snapshot worker with "--correction-snapshot-worker", the
// selection flag and a 1500 ms budget.
using SnapshotWorkerRunner = std::function<SnapshotWorkerRun(bool with_selection, mirelle::EditableInputSnapshot&)>;

// A worker that hung or failed suspends reading for 5 s: backoff_tick is the
// reading thread's own, kept across observations. Where no reading is
// possible at all (readings_possible false: no UI Automation, as under Wine)
// no worker is started only to learn that.
bool read_snapshot_for_correction(std::uint64_t& backoff_tick, mirelle::EditableInputSnapshot& snapshot,
                                  bool with_selection, bool readings_possible, const SnapshotWorkerRunner& run_worker,
                                  const std::function<std::uint64_t()>& tick_ms,
                                  const std::function<void(std::string_view)>& write_stderr);

// Four hexadecimal digits (0-9, a-f) per UTF-16 unit; empty for anything
// else, an empty text, over 80000 digits or a 0000 group.
std::u16string utf16_from_hex(std::string_view hex);

struct CorrectionEngineSystem {
  CorrectionClock clock;
  // Waits on `changed` (lock held, released while waiting) until woken or
  // until the tick `until` (kWaitForever: no limit).
  std::function<void(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, std::uint64_t until)>
      wait_until;
  // One field reading, back-off included; false leaves the snapshot empty.
  std::function<bool(mirelle::EditableInputSnapshot& snapshot, bool with_selection)> read_snapshot;
  // Off in tests, which run the jobs and the watchdog themselves.
  bool start_threads = true;
};

class CorrectionEngine final : public CorrectionTracking {
 public:
  explicit CorrectionEngine(CorrectionEngineSystem system);
  ~CorrectionEngine() override;

  void submit_request(std::string_view json, LineSink sink) override;
  void cancel_current() override;
  void mark_paste_dispatched(std::string_view generation_id) override;
  void store_previous_clipboard(std::string_view generation_id, std::string_view hex) override;
  void cancel(std::string_view generation_id) override;
  bool take_paste_recovery_texts(std::string_view generation_id, std::u16string& recovery_text,
                                 std::u16string& expected_clipboard) override;
  void handle_typing_activity(bool is_enter, bool is_plain_enter) override;

  // The worker's step: takes the pending job and runs its observation; false
  // when no job was pending. An error of the engine ends that job's
  // observation with "provider-exception".
  bool run_pending_job();
  // The watchdog's step: ends the active observation when its terminal
  // deadline has passed.
  void enforce_terminal_deadline();
  std::shared_ptr<CorrectionObservation> active_observation();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace travik
