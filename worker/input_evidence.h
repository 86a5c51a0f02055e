#pragma once

// Independent proof that the dictated text arrived in the target field. A
// clipboard read proves little once a format was rendered (later reads are
// answered by the system and cannot be attributed), so the monitor reads the
// target's focused field once before the chord (the baseline) and then every
// 25 ms for up to 800 ms after it, and decides from text, caret and selection
// whether the field now holds exactly what pasting the text would produce.
//
// Pure C++ with std::thread: the reader is a function object (the isolated
// snapshot worker in a real run, scripted snapshots in tests).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "worker/editable_input_snapshot.h"
#include "worker/protocol.h"

namespace mirelle {

inline constexpr std::size_t kMaxEvidenceTextUnits = 15000;
inline constexpr std::int64_t kEvidenceSamplingMs = 800;
inline constexpr std::int64_t kEvidenceSampleGapMs = 25;

// Fills the snapshot from the target's focused field; baseline is true for
// the reading before the chord. False when nothing usable was read.
using SnapshotReader = std::function<bool(EditableInputSnapshot& snapshot, bool baseline)>;

// The sampling's time: the steady clock and a real pause in the program. A
// test hands in its own, so that how many readings fit in the 800 ms is not
// left to how soon a busy machine wakes the sampling thread.
struct SamplingPace {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> pause;
};
SamplingPace steady_sampling_pace();

bool is_usable_evidence_snapshot(const EditableInputSnapshot& snapshot, std::uint64_t target_window);

// Rule 1: the field kept everything around the caret and the selection was
// replaced by the text (or an empty field showing a placeholder now holds
// exactly the text).
bool is_preserved_text_receipt(const EditableInputSnapshot& baseline,
                               const EditableInputSnapshot& sample, std::uint64_t target_window,
                               std::u16string_view expected);

// Rule 2 for one sample: the whole field became the text with the caret
// after it. The monitor requires two such samples in a row.
bool is_full_value_transition(const EditableInputSnapshot& baseline,
                              const EditableInputSnapshot& sample, std::uint64_t target_window,
                              std::u16string_view expected);

class InputEvidenceMonitor {
 public:
  // Takes the baseline before returning (so before the clipboard is touched).
  // An expected text that is empty or over 15000 units disables the evidence.
  InputEvidenceMonitor(std::uint64_t target_window, std::u16string expected_text,
                       SnapshotReader reader, SamplingPace pace = steady_sampling_pace());
  ~InputEvidenceMonitor();  // stop()
  InputEvidenceMonitor(const InputEvidenceMonitor&) = delete;
  InputEvidenceMonitor& operator=(const InputEvidenceMonitor&) = delete;

  // Starts the sampling thread once, only with a prepared baseline. A thread
  // that cannot be started is given up silently (no evidence).
  void start_sampling();
  // Asks the thread to end and joins it. Not from the sampling thread.
  void stop();

  bool prepared() const { return prepared_; }
  bool inserted() const { return inserted_.load(); }  // insertion_observed
  // The sampling thread has finished of its own accord or on stop().
  bool sampling_ended() const { return sampling_ended_.load(); }
  const EditableInputSnapshot& baseline() const { return baseline_; }
  InputEvidenceView view() const;  // consistent, under the lock

 private:
  void sample_input_evidence();

  const std::uint64_t target_window_;
  const std::u16string expected_text_;
  SnapshotReader reader_;
  const SamplingPace pace_;
  EditableInputSnapshot baseline_;  // written before the thread starts, read-only after
  bool prepared_ = false;

  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> inserted_{false};
  std::atomic<bool> sampling_ended_{false};
  std::atomic<std::int32_t> evidence_kind_{0};
  // The after values: written by the sampling thread and read by the event
  // writer, both under lock_, so a line shows one sample, not a mix.
  mutable std::mutex lock_;
  std::int32_t after_source_ = 0;
  std::int32_t after_write_state_ = 0;
  std::uint32_t after_samples_ = 0;
  std::uint64_t after_units_ = 0;
  std::int32_t after_caret_ = -1;
  std::int32_t after_selection_ = -1;
  bool after_coordinates_known_ = false;
  bool after_confirmed_ = false;
  std::thread sampling_thread_;
};

}  // namespace mirelle
