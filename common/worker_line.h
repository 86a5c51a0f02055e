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

}  // namespace velmora::worker_line
