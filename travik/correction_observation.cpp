/*
 * Holds the rules of a single observation: what a field reading records, how a key reschedules
 * work and what is written at the end. Readings update the facts until emit_input_observation
 * sends them once; finish_correction_observation sends them itself if that has not happened yet.
 * Finishing works only the first time and decides between reporting the old clipboard and
 * reporting a learned edit. Nothing here locks, so callers hold the observation's mutex around
 * calls that change it.
 */
#include "travik/correction_observation.h"

#include "travik/correction_reports.h"

namespace travik {
namespace {

void write(CorrectionObservation& observation, std::string_view line) { observation.request.sink(line); }

}  // namespace

// The stored reading is the reference, and the later one must also contain text support. The
// window handle takes no part in the comparison.
bool same_input_element(const mirelle::EditableInputSnapshot& stored, const mirelle::EditableInputSnapshot& later) {
  return later.has_text && later.process_name == stored.process_name && later.element_key == stored.element_key;
}

// The facts for the input observation follow each reading only until that line is sent.
// latest_snapshot keeps changing afterwards, because later comparisons and the final clipboard
// test need the newest text.
void apply_observation_snapshot(CorrectionObservation& observation, const mirelle::EditableInputSnapshot& snapshot) {
  if (!observation.input_observation_sent) {
    ++observation.available_samples;
    observation.range_searched = false;
    observation.inserted_text_found = false;
    observation.application_known = !snapshot.process_name.empty();
    observation.element_known = !snapshot.element_key.empty();
    // Complete means that the reading starts at 0 and covers the whole field: 300 units read out
    // of 500 are not. A negative length is ruled out first, since the cast would turn it into a
    // huge number.
    observation.content_complete = snapshot.text_offset == 0 && snapshot.full_units >= 0 &&
                                   static_cast<std::size_t>(snapshot.full_units) == snapshot.text.size();
    observation.content_length = snapshot.text.size();
    observation.target_window = snapshot.window_handle;
  }
  observation.snapshot_seen = true;
  observation.latest_snapshot = snapshot;
}

// An old clipboard equal to the inserted text proves nothing, as both pastes would look the same.
// The field must equal the old clipboard exactly, so surrounding text prevents a match.
bool matches_previous_clipboard(bool enabled, std::u16string_view previous_clipboard, std::u16string_view inserted,
                                std::u16string_view observed) {
  return enabled && !previous_clipboard.empty() && previous_clipboard != inserted &&
         observed.size() <= kMaxPreviousClipboardCompareUnits && observed == previous_clipboard;
}

bool observed_previous_clipboard(const CorrectionObservation& observation) {
  const mirelle::EditableInputSnapshot& latest = observation.latest_snapshot;
  // Only a whole, short reading can show that the paste inserted the old
  // clipboard instead of the dictated text.
  const bool whole_reading = observation.snapshot_seen && latest.text_offset == 0 && latest.full_units >= 0 &&
                             static_cast<std::size_t>(latest.full_units) == latest.text.size();
  return matches_previous_clipboard(whole_reading, observation.previous_clipboard,
                                    observation.request.inserted_text_utf16, latest.text);
}

void emit_correction_diagnostic(CorrectionObservation& observation, std::string_view detail) {
  try {
    write(observation, correction_status_line("diagnostic", detail, observation.request.generation_id));
  } catch (...) {
    // A diagnostic never ends an observation.
  }
}

// The flag is set before anything is written, so the line is attempted once even if the sink
// throws. A call from finishing after a successful baseline therefore does nothing.
void emit_input_observation(CorrectionObservation& observation, std::string_view reason, std::uint64_t now_tick) {
  if (observation.input_observation_sent) return;
  observation.input_observation_sent = true;
  InputObservationFacts facts;
  facts.generation_id = observation.request.generation_id;
  facts.operation_type = observation.request.operation_type;
  facts.text_presence = observed_text_presence(observation.range_searched, observation.application_known,
                                               observation.element_known, observation.request.inserted_text_utf16,
                                               observation.inserted_text_found, observation.content_complete);
  facts.reason = reason;
  facts.application_known = observation.application_known;
  facts.element_known = observation.element_known;
  facts.content_complete = observation.content_complete;
  facts.range_located = observation.anchored;
  facts.available_samples = observation.available_samples;
  facts.content_length = observation.content_length;
  facts.target_hwnd = observation.target_window;
  facts.previous_clipboard_match = observed_previous_clipboard(observation);
  // Stays 0 without a recorded dispatch, and the order is tested because an unsigned difference
  // would wrap. Dispatch at 11400 and a report at 12000 give 600.
  facts.elapsed_ms = observation.paste_dispatched_at != 0 && now_tick >= observation.paste_dispatched_at
                         ? now_tick - observation.paste_dispatched_at
                         : 0;
  write(observation, input_observation_line(facts));
}

// The caller holds the observation's mutex. Worker, watchdog and cancellation may all try to end
// the same observation; the first reason wins and later calls return without output. The lines go
// out in a fixed order: diagnostic, input observation if still unsent, result, and "finished"
// last.
void finish_correction_observation(CorrectionObservation& observation, std::string_view reason, bool allow_learning,
                                   const CorrectionClock& clock, std::condition_variable* engine_changed) {
  if (observation.finished) return;
  observation.finished = true;
  const std::uint64_t now = clock.tick_ms();
  // Has to be worked out before latest_snapshot is cleared below, as it compares that text.
  const bool contaminated = observed_previous_clipboard(observation);
  const std::uint64_t in_flight_ms =
      observation.read_in_flight && now >= observation.read_started_at ? now - observation.read_started_at : 0;
  std::string detail = "phase=finish reason=";
  detail += reason;
  // Appended piece by piece: GCC 12 takes a chain of `+` on short temporaries for writes past
  // their inline buffers (-Warray-bounds), which they are not.
  const auto field = [&detail](std::string_view name, std::string_view value) {
    detail.append(" ").append(name).append("=").append(value);
  };
  const auto switch_field = [&field](std::string_view name, bool on) { field(name, on ? "1" : "0"); };
  switch_field("allowLearning", allow_learning);
  switch_field("anchored", observation.anchored);
  switch_field("contaminated", contaminated);
  field("operation", observation.request.operation_type);
  field("unavailableReads", std::to_string(observation.unavailable_reads));
  field("readsStarted", std::to_string(observation.reads_started));
  field("readsCompleted", std::to_string(observation.reads_completed));
  field("successfulReads", std::to_string(observation.successful_reads));
  switch_field("readInFlight", observation.read_in_flight);
  field("inFlightMs", std::to_string(in_flight_ms));
  field("lastReadMs", std::to_string(observation.last_read_duration));
  detail.append(" ").append(describe_edit_tracker(observation.tracker));
  emit_correction_diagnostic(observation, detail);
  emit_input_observation(observation, reason, now);

  const std::string_view id = observation.request.generation_id;
  // The old clipboard takes precedence over learning: a field that holds the wrong paste would
  // otherwise be reported as the user's correction. A cancelled observation reports neither, since
  // cancellation passes allow_learning as false.
  if (reason != "cancelled" && contaminated) {
    observation.previous_clipboard_reported = true;
    write(observation, correction_status_line("previous-clipboard-inserted", "observed-content-equals-clipboard", id));
  } else if (allow_learning && observation.anchored && observation.request.operation_type == "POLISH") {
    // Even when learning is allowed, an edit is written only if the tracker has one to emit;
    // otherwise just the "finished" line follows.
    const EditEvaluation final_edit = take_pending_edit(observation.tracker);
    if (final_edit.emit) {
      const CorrectionIdentity identity{id, observation.request.operation_type,
                                        observation.request.server_original_text};
      // The time of writing, not of the user's last key: velmora orders
      // corrections by when they were reported.
      write(observation, correction_changed_line(identity, final_edit.edited_text, clock.unix_ms()));
      write(observation, correction_status_line("detected", reason, id));
    }
  }
  write(observation, correction_status_line("finished", reason, id));

  observation.latest_snapshot = mirelle::EditableInputSnapshot{};
  // Kept only after a report, because take_paste_recovery_texts hands it out later. In other cases
  // the old clipboard's text is dropped with the field's text.
  if (!observation.previous_clipboard_reported) observation.previous_clipboard.clear();
  observation.changed.notify_all();
  if (engine_changed) engine_changed->notify_all();
}

// Keys before anchoring are ignored, as there is no baseline to compare with. Each key moves
// sample_due further back, so fast typing leads to one reading after a pause and not one per key.
void note_typing_activity(CorrectionObservation& observation, bool is_enter, bool is_plain_enter,
                          std::uint64_t now_tick) {
  if (!observation.anchored || observation.finished) return;
  observation.last_activity = now_tick;
  observation.last_activity_was_enter = is_enter;
  ++observation.activity_count;
  // A running stability period is void, because the pending edit may no longer be the final text.
  // The sample scheduled below decides whether a new period starts.
  observation.stable_due = 0;
  if (is_plain_enter) observation.last_plain_enter = now_tick;
  extend_tracker_deadline(observation.tracker, now_tick);
  observation.terminal_deadline = observation.tracker.deadline;
  observation.sample_due = now_tick + kSampleAfterActivityMs;
  observation.changed.notify_all();
}

}  // namespace travik
