#pragma once

// The clipboard worker's event lines (protocol 5), declared once: the worker
// in mirelle.exe and travik.exe writes them with this declaration and velmora
// reads them with it. One JSON object a line; the keys stand in the order of
// the declaration (common/worker_line.cpp), which is part of the format. The
// text values are closed vocabularies: velmora matches on these exact words.
//
// Pure C++ (no <windows.h>), built by both toolchains.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/fwd.h"
#include "common/result.h"

namespace velmora::worker_line {

// The words of a line's "event" key: the worker writes the first six, and
// velmora writes the last two in the worker's place (see the stand-in lines).
enum class Event { ready, progress, clipboard_context, dispatch, read, complete, timeout, diagnostic };

enum class Status {
  not_dispatched,
  target_missing,
  target_changed,
  cancelled_before_publish,
  invalid_text_or_window,
  clipboard_busy,
  clipboard_snapshot_unavailable,
  clipboard_publish_failed,
  cancelled_before_dispatch,
  changed_before_dispatch,
  dispatched,  // only in the "dispatch" event's copy of the outcome
  unverified,
  read,
  inserted,
  partial_dispatch,
};

enum class Phase { preparing, target, snapshot, published, dispatched, read, restoring };

enum class RestoreReason {
  not_requested,
  restore_failed,
  clipboard_changed,
  publish_failed,
  cancelled_before_dispatch,
  not_dispatched,
  clipboard_read,
  target_insertion,
  foreign_read_new_text_retained,
  not_read_new_text_retained,
};

enum class SnapshotReason {
  none,
  cancelled,
  enumeration_failed,
  bitmap_unavailable,
  size_limit,
  bitmap_copy_failed,
  unsupported_handle_format,
  global_handle_unavailable,
  global_lock_failed,
  allocation_failed,
};

enum class PasteShortcut { ctrl_v, ctrl_shift_v };

// What the focused input showed before and after the paste.
enum class EvidenceKind { none, preserved_text, full_value_transition };
enum class EvidenceSource { unknown, text_pattern, value_pattern };

std::string_view event_name(Event event);
std::string_view status_name(Status status);
std::string_view phase_name(Phase phase);
std::string_view restore_reason_name(RestoreReason reason);
std::string_view snapshot_reason_name(SnapshotReason reason);
std::string_view paste_shortcut_name(PasteShortcut shortcut);

// How the paste chord went out.
struct PasteChordReport {
  std::uint32_t key_down_sent = 0;
  std::uint32_t key_up_sent = 0;
  std::uint32_t key_up_cleanup_sent = 0;
  std::uint32_t expected_key_events = 4;
  PasteShortcut paste_shortcut = PasteShortcut::ctrl_v;
  std::uint32_t key_up_cleanup_attempts = 0;
  std::uint32_t unreleased_paste_keys = 0;
  std::uint32_t send_error = 0;
  friend bool operator==(const PasteChordReport&, const PasteChordReport&) = default;
};

// The report of one clipboard transaction, copied by value. The defaults are
// the state before anything happened.
struct Outcome : PasteChordReport {
  Status status = Status::not_dispatched;
  std::uint32_t sent = 0;  // key-downs plus key-ups of the first key-up call
  bool read = false;       // a delayed format was rendered for a reader
  bool restored = false;
  bool target_read = false;
  bool foreign_read = false;
  bool target_inserted = false;
  std::uint32_t reader_pid = 0;
  RestoreReason restore_reason = RestoreReason::not_requested;
  std::uint32_t snapshot_format = 0;  // first format left out, or the failing one
  SnapshotReason snapshot_reason = SnapshotReason::none;
  std::uint32_t snapshot_error = 0;
  std::uint32_t snapshot_skipped = 0;
  std::uint64_t snapshot_bytes = 0;  // bytes of memory formats plus pixels of bitmaps
  std::uint32_t snapshot_formats = 0;
  std::int64_t snapshot_ms = 0;
  std::int64_t restore_ms = 0;
  Phase phase = Phase::preparing;
  bool cancelled = false;
  std::uint32_t first_read_format = 0;
  std::uint32_t last_read_format = 0;
  std::uint32_t render_count = 0;
  std::uint32_t last_reader_pid = 0;
  bool target_changed = false;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// One event line ("progress", "dispatch", "read", "complete"): the outcome
// as it stands, the run's own fields, and the 17 input evidence keys, all of
// them or none (a run without an evidence monitor).
struct EventLine : Outcome {
  std::uint32_t protocol = 5;
  std::string event;
  std::uint32_t target_pid = 0;
  std::int64_t elapsed_ms = 0;
  std::optional<EvidenceKind> input_evidence;
  std::optional<bool> input_evidence_prepared;
  std::optional<EvidenceSource> input_before_source;
  std::optional<std::uint32_t> input_before_write_state;
  std::optional<std::uint64_t> input_before_units;
  std::optional<std::int32_t> input_before_caret;
  std::optional<std::int32_t> input_before_selection;
  std::optional<bool> input_before_coordinates_known;
  std::optional<bool> input_before_confirmed;
  std::optional<EvidenceSource> input_after_source;
  std::optional<std::uint32_t> input_after_write_state;
  std::optional<std::uint64_t> input_after_units;
  std::optional<std::int32_t> input_after_caret;
  std::optional<std::int32_t> input_after_selection;
  std::optional<bool> input_after_coordinates_known;
  std::optional<bool> input_after_confirmed;
  std::optional<std::uint32_t> input_after_samples;
  friend bool operator==(const EventLine&, const EventLine&) = default;
};

VELMORA_JSON_DECLARE(Status)
VELMORA_JSON_DECLARE(Phase)
VELMORA_JSON_DECLARE(RestoreReason)
VELMORA_JSON_DECLARE(SnapshotReason)
VELMORA_JSON_DECLARE(PasteShortcut)
VELMORA_JSON_DECLARE(EvidenceKind)
VELMORA_JSON_DECLARE(EvidenceSource)
VELMORA_JSON_DECLARE(EventLine)

// The line, line feed included.
std::string write_event_line(const EventLine& line);
// One line without its line feed; the error says what is wrong with it.
Result<EventLine> read_event_line(std::string_view text);

// ---------------------------------------------------------------------------
// velmora's side. velmora does not read a worker line whole: it decides on a
// few members, each by the kind of its value, so that a line a newer or a
// broken worker writes still gives the answer its members give (a "sent" of
// 4.0 is no count of keys, the line is not unreadable). Hence a lenient
// reading beside the strict one above: every member is optional, and a value
// of another kind than the expected one is present but no value.

template <class T>
struct Lenient {
  bool present = false;    // the key is there, whatever its value, null included
  std::optional<T> value{};  // the value, when it is of the expected kind
  bool is(const T& expected) const { return value == expected; }
  friend bool operator==(const Lenient&, const Lenient&) = default;
};

// The members of a worker line velmora looks at. An unsigned integer is a
// JSON number written as a non-negative integer within 64 bits (5.0, 5e0, -0
// and "5" are not); of two members with one name the later counts.
struct ReceivedLine {
  Lenient<std::uint64_t> protocol;
  Lenient<std::string> event;
  Lenient<std::string> status;
  Lenient<std::uint64_t> sent;
  Lenient<std::uint64_t> expected_key_events;
  Lenient<std::string> paste_shortcut;
  Lenient<std::uint64_t> unreleased_paste_keys;
  Lenient<bool> read;
  Lenient<bool> foreign_read;
  Lenient<bool> target_read;
  Lenient<bool> target_inserted;
  Lenient<std::string> restore_reason;
  Lenient<std::string> text_utf16_hex;
  friend bool operator==(const ReceivedLine&, const ReceivedLine&) = default;
};

// One line without its line feed; none when it is not a JSON object.
std::optional<ReceivedLine> read_received_line(std::string_view text);

// The lines velmora writes in the worker's place, read downstream as the
// worker's own. Their keys stand in the order of their declarations.

// A final line ("complete") or a failed wait ("timeout", nothing known sent).
struct StandInLine {
  std::uint32_t protocol = 5;
  std::string event{};
  std::string status{};
  std::optional<std::uint64_t> sent{};  // null when not known
  friend bool operator==(const StandInLine&, const StandInLine&) = default;
};

// The time-out of a run, keys in alphabetical order; the chord's members are
// null until the whole chord was seen sent.
struct TimeoutLine {
  bool cancel_signalled = false;
  std::string event = std::string(event_name(Event::timeout));
  std::optional<std::uint64_t> expected_key_events{};
  std::optional<PasteShortcut> paste_shortcut{};
  std::uint32_t protocol = 5;
  std::optional<std::uint64_t> sent{};
  std::string status{};
  friend bool operator==(const TimeoutLine&, const TimeoutLine&) = default;
};

// A worker that ended without its final line.
struct DiagnosticLine {
  std::uint32_t protocol = 5;
  std::string event = std::string(event_name(Event::diagnostic));
  std::string restore_reason{};
  friend bool operator==(const DiagnosticLine&, const DiagnosticLine&) = default;
};

VELMORA_JSON_DECLARE(StandInLine)
VELMORA_JSON_DECLARE(TimeoutLine)
VELMORA_JSON_DECLARE(DiagnosticLine)

// The line without its line feed.
std::string write_stand_in_line(const StandInLine& line);
std::string write_stand_in_line(const TimeoutLine& line);
std::string write_stand_in_line(const DiagnosticLine& line);

}  // namespace velmora::worker_line
