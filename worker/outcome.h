#pragma once

// The report of one clipboard transaction. Every key of the worker's event
// lines is a field here; the line writer (worker/protocol.h) owns the key
// order. The text fields are closed vocabularies: velmora matches on these
// exact words, so a value is only ever one of the enumerators below.
//
// Pure C++ (no <windows.h>): the decisions of the transaction are tested
// natively as well as under Wine.

#include <cstdint>
#include <string_view>

namespace mirelle {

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

std::string_view status_name(Status status);
std::string_view phase_name(Phase phase);
std::string_view restore_reason_name(RestoreReason reason);
std::string_view snapshot_reason_name(SnapshotReason reason);
std::string_view paste_shortcut_name(PasteShortcut shortcut);

// Key events of a full chord: Ctrl+V is two keys down and up, Ctrl+Shift+V three.
constexpr std::uint32_t expected_key_events(PasteShortcut shortcut) {
  return shortcut == PasteShortcut::ctrl_shift_v ? 6 : 4;
}

// Plain record, copied by value. The defaults are the state before anything
// happened (init_outcome).
struct Outcome {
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
  std::uint32_t key_down_sent = 0;
  std::uint32_t key_up_sent = 0;
  std::uint32_t key_up_cleanup_sent = 0;
  std::uint32_t expected_key_events = 4;
  PasteShortcut paste_shortcut = PasteShortcut::ctrl_v;
  std::uint32_t key_up_cleanup_attempts = 0;
  std::uint32_t unreleased_paste_keys = 0;
  std::uint32_t send_error = 0;
  bool target_changed = false;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

inline Outcome init_outcome() { return Outcome{}; }

// The chord went out in full and left no key pressed: only then does the
// worker announce the dispatch and trust the input evidence.
inline bool chord_complete(const Outcome& outcome) {
  return outcome.sent == outcome.expected_key_events && outcome.unreleased_paste_keys == 0;
}

// The text reached the target: read by it (or by a reader that cannot be
// told, as long as no foreign program read), or seen arriving in its field.
inline bool delivered(const Outcome& outcome) {
  return (outcome.read && (!outcome.foreign_read || outcome.target_read)) || outcome.target_inserted;
}

}  // namespace mirelle
