#pragma once

// One insertion being watched for the user's correction: what is known of
// it, how a field reading is stored in it, whether the field shows the
// user's previous clipboard instead of the dictated text, and the one way an
// observation ends, with the lines it reports.
//
// Thread: every field is read and written under `mutex` (the caller holds
// it for the functions below); lock order is the engine lock first.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "travik/correction_request.h"
#include "travik/edit_comparison.h"
#include "worker/editable_input_snapshot.h"

namespace travik {

// Ticks (GetTickCount64) and wall-clock Unix milliseconds; replaced in tests.
struct CorrectionClock {
  std::function<std::uint64_t()> tick_ms;
  std::function<std::int64_t()> unix_ms;
};

inline constexpr std::size_t kMaxPreviousClipboardCompareUnits = 15000;
inline constexpr std::uint64_t kSampleAfterActivityMs = 800;

struct CorrectionObservation {
  explicit CorrectionObservation(CorrectionTrackingRequest request) : request(std::move(request)) {}

  const CorrectionTrackingRequest request;
  std::mutex mutex;
  std::condition_variable changed;

  EditTracker tracker;
  mirelle::EditableInputSnapshot latest_snapshot;
  std::u16string previous_clipboard;
  bool finished = false;
  bool snapshot_seen = false;
  bool anchored = false;
  bool previous_clipboard_reported = false;
  std::uint64_t terminal_deadline = 0;
  std::uint64_t sample_due = 0;
  std::uint64_t stable_due = 0;
  std::uint64_t last_activity = 0;
  std::uint64_t last_plain_enter = 0;
  bool last_activity_was_enter = false;
  std::uint64_t unavailable_reads = 0;
  std::uint64_t reads_started = 0;
  std::uint64_t reads_completed = 0;
  std::uint64_t successful_reads = 0;
  std::uint64_t activity_count = 0;
  std::uint64_t activity_count_at_read_start = 0;
  std::uint64_t read_started_at = 0;
  std::uint64_t last_read_duration = 0;
  bool read_in_flight = false;
  bool input_observation_sent = false;
  bool range_searched = false;
  bool inserted_text_found = false;
  bool application_known = false;
  bool element_known = false;
  bool content_complete = false;
  std::uint64_t available_samples = 0;
  std::uint64_t content_length = 0;
  std::uint64_t target_window = 0;
  std::uint64_t paste_dispatched_at = 0;
};

// Both readings are of one field: the later one read text, from the same
// process file and element.
bool same_input_element(const mirelle::EditableInputSnapshot& stored, const mirelle::EditableInputSnapshot& later);

void apply_observation_snapshot(CorrectionObservation& observation, const mirelle::EditableInputSnapshot& snapshot);
// The paste inserted the user's old clipboard in place of the dictated text:
// the field shows exactly that old text (enabled carries the conditions on
// the reading itself).
bool matches_previous_clipboard(bool enabled, std::u16string_view previous_clipboard, std::u16string_view inserted,
                                std::u16string_view observed);
bool observed_previous_clipboard(const CorrectionObservation& observation);

// The "diagnostic" status line; a failure to write it is swallowed.
void emit_correction_diagnostic(CorrectionObservation& observation, std::string_view detail);
// Written at most once per observation.
void emit_input_observation(CorrectionObservation& observation, std::string_view reason, std::uint64_t now_tick);

// Caller holds observation.mutex. A second call does nothing. Wakes the
// observation's waiters; `engine_changed`, when given, is woken too.
void finish_correction_observation(CorrectionObservation& observation, std::string_view reason, bool allow_learning,
                                   const CorrectionClock& clock,
                                   std::condition_variable* engine_changed = nullptr);

// Typing in the foreground (the hook's two flags): postpones the next reading
// to 800 ms after the last key and voids a pending stable-edit timer. Caller
// holds observation.mutex; only an anchored, unfinished observation changes.
void note_typing_activity(CorrectionObservation& observation, bool is_enter, bool is_plain_enter,
                          std::uint64_t now_tick);

}  // namespace travik
