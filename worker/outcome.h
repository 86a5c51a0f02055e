#pragma once

// The report of one clipboard transaction and the rules read from it. The
// report and its vocabularies are declared with the event line they travel
// in (common/worker_line.h), so velmora reads what the worker writes.
//
// Pure C++ (no <windows.h>): the decisions of the transaction are tested
// natively as well as under Wine.

#include <cstdint>
#include <string_view>

#include "common/worker_line.h"

namespace mirelle {

using velmora::worker_line::Outcome;
using velmora::worker_line::PasteChordReport;
using velmora::worker_line::PasteShortcut;
using velmora::worker_line::Phase;
using velmora::worker_line::RestoreReason;
using velmora::worker_line::SnapshotReason;
using velmora::worker_line::Status;

using velmora::worker_line::paste_shortcut_name;
using velmora::worker_line::phase_name;
using velmora::worker_line::restore_reason_name;
using velmora::worker_line::snapshot_reason_name;
using velmora::worker_line::status_name;

// Key events of a full chord: Ctrl+V is two keys down and up, Ctrl+Shift+V three.
constexpr std::uint32_t expected_key_events(PasteShortcut shortcut) {
  return shortcut == PasteShortcut::ctrl_shift_v ? 6 : 4;
}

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
