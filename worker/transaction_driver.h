#pragma once

// The course of one clipboard transaction from publication to restore, as a
// pure step: step(state, outcome, observation) -> {next state, outcome,
// actions}. The step decides; the runner (run_transaction) looks at the world
// through a TransactionPort of function objects, feeds what it saw to the
// step and carries out the actions. The Win32 transaction binds the port to
// the clipboard (worker/transaction_run.h); the native tests bind a scripted
// world with a fake clock.
//
// The waits are the worker's whole time budget: 50 ms settle before the
// chord, up to 1000 ms for the target to read, and a 500 ms grace after the
// last read in which late readers are still served before the restore.

#include <cstdint>
#include <functional>
#include <vector>

#include "worker/outcome.h"

namespace mirelle {

inline constexpr std::int64_t kSettleMs = 50;
inline constexpr std::int64_t kReadWaitMs = 1000;
inline constexpr std::int64_t kGraceMs = 500;
inline constexpr std::uint32_t kPumpSliceMs = 5;

enum class DriverStage {
  begin,
  await_publish,
  settle,
  settle_decide,
  await_dispatch,
  read_wait,
  after_wait,
  grace,
  grace_end,
  await_restore,
  done,
};

struct DriverState {
  DriverStage stage = DriverStage::begin;
  std::int64_t deadline_ms = -1;  // settle or read wait; set on the stage's first pass
  // What restoreReason becomes when the pending restore succeeds.
  RestoreReason reason_when_restored = RestoreReason::not_requested;
  friend bool operator==(const DriverState&, const DriverState&) = default;
};

// What the runner must look at before the next step; asking only for these
// keeps the cancel predicate and the evidence flag consulted exactly where the
// transaction's course depends on them.
struct ObservationNeeds {
  bool owner = false;
  bool sequence = false;
  bool cancel = false;
  bool insertion = false;
};

struct Observation {
  std::int64_t now_ms = 0;
  bool owner = false;               // our window owns the clipboard
  bool sequence_unchanged = false;  // nobody changed the clipboard since our last change
  bool cancelled = false;           // refresh_cancelled()
  bool insertion = false;           // insertion_observed()
  ChordReads chord_reads;           // reads recorded since the chord started
  // Result of the last publish, dispatch or restore action.
  bool publish_ok = false;
  std::uint32_t sent = 0;
  bool restored = false;
};

enum class ActionKind {
  emit_progress,    // on_progress(outcome)
  publish,          // publish_clipboard_text -> publish_ok
  pump,             // pump messages for kPumpSliceMs
  dispatch,         // dispatch_paste -> sent
  emit_dispatched,  // on_dispatched(copy of the outcome with status "dispatched")
  emit_read,        // on_read(outcome)
  restore,          // restore_clipboard -> restored
};

struct Step {
  DriverState next;
  Outcome outcome;
  std::int64_t last_delivery_ms = 0;
  std::vector<ActionKind> actions;
};

ObservationNeeds observation_needs(const DriverState& state, const Outcome& outcome,
                                   bool has_insertion_hook);

Step step(const DriverState& state, const Outcome& outcome, std::int64_t last_delivery_ms,
          const Observation& observation);

struct TransactionPort {
  Outcome* outcome = nullptr;             // the transaction's own record
  std::int64_t* last_delivery_ms = nullptr;
  std::function<std::int64_t()> now_ms;   // steady clock
  std::function<bool()> publish;
  std::function<bool()> is_owner;
  std::function<bool()> sequence_unchanged;
  std::function<bool()> refresh_cancelled;
  std::function<bool()> restore;
  std::function<void(std::uint32_t)> pump;
  // Reads from here on may be the target's paste; called right before the
  // dispatch, whose hold pumps messages while the keys are down.
  std::function<void()> chord_starting;
  std::function<ChordReads()> chord_reads;
  // Injection points of a run. dispatch_paste is required.
  std::function<std::uint32_t()> dispatch_paste;
  std::function<void(const Outcome&)> on_progress;
  std::function<void(const Outcome&)> on_dispatched;
  std::function<void(const Outcome&)> on_read;
  std::function<bool()> insertion_observed;
};

// Drives one transaction to its end and returns a copy of the final outcome.
// Throws std::bad_function_call when dispatch_paste is empty.
Outcome run_transaction(TransactionPort& port);

}  // namespace mirelle
