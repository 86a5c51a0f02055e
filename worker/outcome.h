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

using velmora::worker_line::Event;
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

// The reads recorded since the paste chord started. Only these can be the
// target's paste: a clipboard history or manager reads every new clipboard
// the moment it appears, during the settle, and that read renders the text
// for good, so the target's own later paste never reaches the worker.
struct ChordReads {
  bool read = false;
  bool target_read = false;
  bool foreign_read = false;
  friend bool operator==(const ChordReads&, const ChordReads&) = default;
};

// The text reached the target: read by it after the chord (or by a reader
// that cannot be told, as long as no foreign program read), or seen arriving
// in its field. A read before the chord alone proves nothing: restoring on
// it would hand a slow target the user's old clipboard.
inline bool delivered(const Outcome& outcome, const ChordReads& chord_reads) {
  return (chord_reads.read && (!outcome.foreign_read || chord_reads.target_read)) || outcome.target_inserted;
}

// Some program read the text, but none is known to have been the target's
// paste: a foreign reader, or any read made before the chord.
inline bool read_by_another(const Outcome& outcome, const ChordReads& chord_reads) {
  return outcome.foreign_read || (outcome.read && !chord_reads.read);
}

}  // namespace mirelle
