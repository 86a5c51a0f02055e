#include "worker/transaction_driver.h"

#include <algorithm>

namespace mirelle {
namespace {

// Rule of the read wait: the evidence is asked only while it can still add
// something, and only for a complete chord (keys left pressed or a partial
// chord make the field's new text no proof of our paste).
bool insertion_worth_asking(const Outcome& outcome) {
  return !outcome.target_inserted && chord_complete(outcome);
}

// Not delivered: the dictated text stays on the clipboard on purpose. The
// user's previous clipboard is not put back because nobody is known to have
// pasted, and a clipboard someone else changed is not ours to touch.
RestoreReason retained_reason(const Observation& seen, const Outcome& outcome) {
  if (!seen.owner) return RestoreReason::clipboard_changed;
  return read_by_another(outcome, seen.chord_reads) ? RestoreReason::foreign_read_new_text_retained
                                                    : RestoreReason::not_read_new_text_retained;
}

struct StepBuilder {
  Step result;

  StepBuilder(const DriverState& state, const Outcome& outcome, std::int64_t last_delivery_ms) {
    result.next = state;
    result.outcome = outcome;
    result.last_delivery_ms = last_delivery_ms;
  }
  Outcome& outcome() { return result.outcome; }
  StepBuilder& to(DriverStage stage) {
    result.next.stage = stage;
    result.next.deadline_ms = -1;
    return *this;
  }
  StepBuilder& act(ActionKind action) {
    result.actions.push_back(action);
    return *this;
  }
  void restore_then_finish(RestoreReason reason_when_restored) {
    to(DriverStage::await_restore).act(ActionKind::restore);
    result.next.reason_when_restored = reason_when_restored;
  }
  // delivery_confirmed: one more look at the evidence under the read-wait rule.
  bool delivery_confirmed(const Observation& seen) {
    if (insertion_worth_asking(outcome()) && seen.insertion) {
      outcome().target_inserted = true;
      result.last_delivery_ms = seen.now_ms;
    }
    return delivered(outcome(), seen.chord_reads);
  }
};

}  // namespace

ObservationNeeds observation_needs(const DriverState& state, const Outcome& outcome,
                                   bool has_insertion_hook) {
  const bool insertion = has_insertion_hook && insertion_worth_asking(outcome);
  switch (state.stage) {
    case DriverStage::settle:
      return {.owner = true, .cancel = true};
    case DriverStage::settle_decide:
      return {.owner = true, .sequence = true, .cancel = true};
    case DriverStage::read_wait:
      return {.owner = true, .insertion = insertion};
    case DriverStage::after_wait:
      return {.owner = true, .cancel = true, .insertion = insertion};
    case DriverStage::grace:
      return {.owner = true};
    case DriverStage::grace_end:
      return {.owner = true, .insertion = insertion};
    default:
      return {};
  }
}

Step step(const DriverState& state, const Outcome& outcome, std::int64_t last_delivery_ms,
          const Observation& seen) {
  StepBuilder b(state, outcome, last_delivery_ms);
  Outcome& o = b.outcome();
  switch (state.stage) {
    case DriverStage::begin:
      o.phase = Phase::snapshot;
      b.act(ActionKind::emit_progress).act(ActionKind::publish).to(DriverStage::await_publish);
      break;

    case DriverStage::await_publish:
      if (!seen.publish_ok) {
        b.to(DriverStage::done);  // publish left its status; the clipboard is as it was
        break;
      }
      o.phase = Phase::published;
      b.act(ActionKind::emit_progress).to(DriverStage::settle);
      break;

    case DriverStage::settle: {
      // Readers that race the announcement are served first; the chord never
      // goes out earlier than 50 ms after publication. The clock counts whole
      // milliseconds, so the moment of publication reads up to one early: the
      // settle ends only once the clock is past the deadline.
      std::int64_t deadline = state.deadline_ms < 0 ? seen.now_ms + kSettleMs : state.deadline_ms;
      if (seen.owner && !seen.cancelled && seen.now_ms <= deadline) {
        b.act(ActionKind::pump);
        b.result.next.deadline_ms = deadline;
      } else {
        b.to(DriverStage::settle_decide);
      }
      break;
    }

    case DriverStage::settle_decide:
      if (seen.cancelled) {
        o.cancelled = true;
        o.status = Status::cancelled_before_dispatch;
        b.restore_then_finish(RestoreReason::cancelled_before_dispatch);
      } else if (!seen.owner || !seen.sequence_unchanged) {
        // Someone else's data is on the clipboard now: no chord, no restore.
        o.status = Status::changed_before_dispatch;
        o.restore_reason = RestoreReason::clipboard_changed;
        b.to(DriverStage::done);
      } else {
        b.act(ActionKind::dispatch).to(DriverStage::await_dispatch);
      }
      break;

    case DriverStage::await_dispatch:
      o.sent = seen.sent;
      o.phase = Phase::dispatched;
      o.status = Status::unverified;
      if (seen.sent == 0) {
        o.status = o.target_changed ? Status::target_changed : Status::not_dispatched;
        b.restore_then_finish(RestoreReason::not_dispatched);
        break;
      }
      if (chord_complete(o)) b.act(ActionKind::emit_dispatched);
      b.to(DriverStage::read_wait);
      break;

    case DriverStage::read_wait: {
      std::int64_t deadline = state.deadline_ms < 0 ? seen.now_ms + kReadWaitMs : state.deadline_ms;
      if (insertion_worth_asking(o) && seen.insertion) {
        o.target_inserted = true;
        b.result.last_delivery_ms = seen.now_ms;
      }
      if (delivered(o, seen.chord_reads) || !seen.owner || seen.now_ms >= deadline) {
        b.to(DriverStage::after_wait);
      } else {
        b.act(ActionKind::pump);
        b.result.next.deadline_ms = deadline;
      }
      break;
    }

    case DriverStage::after_wait:
      // A cancel is only recorded now: the keys are out, the paste may be done.
      if (seen.cancelled) o.cancelled = true;
      if (!b.delivery_confirmed(seen)) {
        o.restore_reason = retained_reason(seen, o);
        b.to(DriverStage::done);
        break;
      }
      if (!chord_complete(o)) {
        o.status = Status::partial_dispatch;
      } else {
        o.status = o.target_inserted ? Status::inserted : Status::read;
      }
      o.phase = Phase::read;
      b.act(ActionKind::emit_read).to(DriverStage::grace);
      break;

    case DriverStage::grace:
      // A later read moves last_delivery_ms and so extends the grace.
      if (seen.owner && seen.now_ms < last_delivery_ms + kGraceMs) {
        b.act(ActionKind::pump);
      } else {
        b.to(DriverStage::grace_end);
      }
      break;

    case DriverStage::grace_end:
      if (!b.delivery_confirmed(seen)) {
        // A foreign program read during the grace and nothing shows that the
        // target did: the text stays, as after any unconfirmed delivery.
        o.status = Status::unverified;
        o.restore_reason = seen.owner ? RestoreReason::foreign_read_new_text_retained
                                      : RestoreReason::clipboard_changed;
        b.to(DriverStage::done);
        break;
      }
      if (o.target_inserted) o.status = Status::inserted;
      b.restore_then_finish(o.target_inserted ? RestoreReason::target_insertion
                                              : RestoreReason::clipboard_read);
      break;

    case DriverStage::await_restore:
      o.restored = seen.restored;
      if (seen.restored) o.restore_reason = state.reason_when_restored;
      b.to(DriverStage::done);
      break;

    case DriverStage::done:
      break;
  }
  return b.result;
}

namespace {

// The settle's last slice ends with its 50 ms rather than up to a whole
// slice after them: every millisecond of it delays the text.
std::uint32_t pump_slice_ms(const DriverState& state, std::int64_t now_ms) {
  if (state.stage != DriverStage::settle || state.deadline_ms < 0) return kPumpSliceMs;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(state.deadline_ms - now_ms, 1, kPumpSliceMs));
}

}  // namespace

Outcome run_transaction(TransactionPort& port) {
  DriverState state;
  Observation seen;
  const bool has_insertion_hook = static_cast<bool>(port.insertion_observed);
  while (state.stage != DriverStage::done) {
    const ObservationNeeds needs = observation_needs(state, *port.outcome, has_insertion_hook);
    seen.now_ms = port.now_ms();
    if (needs.insertion) seen.insertion = port.insertion_observed();
    if (needs.owner) seen.owner = port.is_owner();
    if (needs.sequence) seen.sequence_unchanged = port.sequence_unchanged();
    if (needs.cancel) seen.cancelled = port.refresh_cancelled();
    if (port.chord_reads) seen.chord_reads = port.chord_reads();

    Step next = step(state, *port.outcome, *port.last_delivery_ms, seen);
    *port.outcome = next.outcome;
    *port.last_delivery_ms = next.last_delivery_ms;
    state = next.next;

    for (ActionKind action : next.actions) {
      switch (action) {
        case ActionKind::emit_progress:
          if (port.on_progress) port.on_progress(*port.outcome);
          break;
        case ActionKind::publish:
          seen.publish_ok = port.publish();
          break;
        case ActionKind::pump:
          port.pump(pump_slice_ms(state, seen.now_ms));
          break;
        case ActionKind::dispatch:
          if (port.chord_starting) port.chord_starting();
          seen.sent = port.dispatch_paste();  // throws when unbound: a wiring fault
          break;
        case ActionKind::emit_dispatched:
          if (port.on_dispatched) {
            Outcome copy = *port.outcome;
            copy.status = Status::dispatched;
            copy.phase = Phase::dispatched;
            port.on_dispatched(copy);
          }
          break;
        case ActionKind::emit_read:
          if (port.on_read) port.on_read(*port.outcome);
          break;
        case ActionKind::restore:
          seen.restored = port.restore();
          break;
      }
    }
  }
  return *port.outcome;
}

}  // namespace mirelle
