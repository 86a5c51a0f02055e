// The course of a transaction from publication to restore, driven against a
// scripted world with a fake clock: who reads when, who takes the clipboard,
// when the cancel event is set, when the field shows the text.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "worker/transaction_driver.h"

namespace mirelle {
namespace {

// unknown is a reader that could not be identified: read_by then records that a read took place
// but sets neither the target nor the foreign flag.
enum class Reader { target, foreign, unknown };

// The world holds both the script a test sets and the state that run_transaction sees through the
// port. Time moves only when the driver pumps or dispatches, so each run is repeatable and takes
// no real waiting. A World is meant for one run, since its state is not reset and script entries
// are erased as they fire.
struct World {
  // Script, in milliseconds after the dispatch (negative: during the settle).
  std::multimap<std::int64_t, std::function<void(World&)>> script;
  bool publish_ok = true;
  std::uint32_t sent = 4;
  std::uint32_t unreleased = 0;
  bool dispatch_sets_target_changed = false;
  bool has_insertion_hook = true;

  // State.
  Outcome outcome;
  // Set by each read_by and shared with the driver through the port; the grace period is counted
  // from it.
  std::int64_t last_delivery_ms = 0;
  std::int64_t now_ms = 1000;
  // How much later than asked a pumping wait ends (a busy machine's timers).
  std::int64_t pump_overshoot_ms = 0;
  // -1 means not yet. The clock starts at 1000, so a real time can't be mistaken for it.
  std::int64_t dispatched_at = -1;
  std::int64_t published_at = -1;
  bool owner = true;
  bool sequence_unchanged = true;
  bool cancel_signalled = false;
  bool inserted = false;
  bool chord_started = false;
  // Counts only reads made since the chord started, whereas outcome collects all of them. The
  // driver needs both to tell a clipboard history's early read from the paste itself.
  ChordReads chord_reads;
  int dispatch_calls = 0;
  int insertion_queries = 0;
  std::int64_t restore_at = -1;
  std::vector<std::string> events;

  void read_by(Reader reader) {
    outcome.read = true;
    if (reader == Reader::target) outcome.target_read = true;
    if (reader == Reader::foreign) outcome.foreign_read = true;
    ++outcome.render_count;
    last_delivery_ms = now_ms;
    // A read during the settle stops here: it stays visible in outcome, but it is no proof of
    // delivery.
    if (!chord_started) return;
    chord_reads.read = true;
    if (reader == Reader::target) chord_reads.target_read = true;
    if (reader == Reader::foreign) chord_reads.foreign_read = true;
  }
  // Another program taking the clipboard shows in two ways, lost ownership and a changed sequence
  // number, so both are changed together.
  void take_clipboard() {
    owner = false;
    sequence_unchanged = false;
  }

  // Runs what the script says happens up to now. Negative times count from
  // the publication (the settle), the others from the dispatch.
  void run_script() {
    for (auto it = script.begin(); it != script.end();) {
      const bool in_settle = it->first < 0;
      const std::int64_t origin = in_settle ? published_at : dispatched_at;
      // With publication at 1000, key -10 falls due at 1010; key 30 falls due 30 ms after
      // dispatched_at. While its origin is still -1, an entry is not due at all.
      const std::int64_t due = origin + (in_settle ? -it->first : it->first);
      if (origin >= 0 && now_ms >= due) {
        // The action is copied out first because erase destroys the stored one. Erasing before the
        // call means that each entry runs once.
        auto action = it->second;
        it = script.erase(it);
        action(*this);
      } else {
        ++it;
      }
    }
  }

  // Wires each port hook to this world and runs the driver. The hooks capture this and the port
  // holds pointers to members, so the World has to stay in place until run_transaction returns.
  Outcome run() {
    TransactionPort port;
    port.outcome = &outcome;
    port.last_delivery_ms = &last_delivery_ms;
    port.now_ms = [this] { return now_ms; };
    port.publish = [this] {
      published_at = now_ms;
      if (!publish_ok) outcome.status = Status::clipboard_busy;
      return publish_ok;
    };
    port.is_owner = [this] { return owner; };
    port.sequence_unchanged = [this] { return sequence_unchanged; };
    port.refresh_cancelled = [this] {
      // Once set, cancelled stays set; the signal is not asked again.
      if (!outcome.cancelled) outcome.cancelled = cancel_signalled;
      return outcome.cancelled;
    };
    port.restore = [this] {  // as ClipboardTransaction::restore_clipboard
      if (!outcome.cancelled) outcome.cancelled = cancel_signalled;
      outcome.phase = Phase::restoring;
      // The failure reason is put in first and replaced when the clipboard has been taken. On
      // success it is still there when this hook returns, so the reasons that the scenarios expect
      // for a restored clipboard have to be set by the driver afterwards.
      outcome.restore_reason = RestoreReason::restore_failed;
      restore_at = now_ms;
      if (!owner) {
        outcome.restore_reason = RestoreReason::clipboard_changed;
        return false;
      }
      return true;
    };
    port.pump = [this](std::uint32_t slice_ms) {
      // The clock moves before the script runs, so an action falling within the slice has happened
      // by the time the driver looks again.
      now_ms += slice_ms + pump_overshoot_ms;
      run_script();
    };
    port.chord_starting = [this] { chord_started = true; };
    port.chord_reads = [this] { return chord_reads; };
    port.dispatch_paste = [this]() -> std::uint32_t {
      ++dispatch_calls;
      // The target lost the foreground before any key was sent, so this returns 0 with
      // dispatched_at still at -1, and entries timed from the dispatch never run.
      if (dispatch_sets_target_changed) {
        outcome.target_changed = true;
        return 0;
      }
      now_ms += 50;  // the hold
      // Taken after the hold, so tests subtract 50 from it to get the moment the chord began.
      dispatched_at = now_ms;
      outcome.unreleased_paste_keys = unreleased;
      run_script();
      return sent;
    };
    port.on_progress = [this](const Outcome& o) {
      events.push_back(std::string("progress:") + std::string(phase_name(o.phase)));
    };
    port.on_dispatched = [this](const Outcome& o) {
      events.push_back(std::string("dispatch:") + std::string(status_name(o.status)));
    };
    port.on_read = [this](const Outcome& o) {
      events.push_back(std::string("read:") + std::string(status_name(o.status)));
    };
    // Without the flag the hook stays an empty std::function, which the driver has to test before
    // calling.
    if (has_insertion_hook) {
      port.insertion_observed = [this] {
        ++insertion_queries;
        return inserted;
      };
    }
    return run_transaction(port);
  }
};

// One scenario: setup changes a fresh World, and the other fields are what the run must end with.
// name becomes part of the test's name, so it may hold only letters, digits and underscores and
// must be unique.
struct Case {
  std::string name;
  std::function<void(World&)> setup;
  Status status;
  RestoreReason restore_reason;
  bool restored;
  std::vector<std::string> events;
};

// Every scenario that gets past publication begins with these two events; those that end before a
// key is accepted have no others.
const std::vector<std::string> kPublished = {"progress:snapshot", "progress:published"};

std::vector<std::string> with_published(std::vector<std::string> tail) {
  std::vector<std::string> all = kPublished;
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

class TransactionCourse : public ::testing::TestWithParam<Case> {};

TEST_P(TransactionCourse, EndsAsDesigned) {
  const Case& c = GetParam();
  World world;
  c.setup(world);
  const Outcome result = world.run();
  // Names are compared instead of enum values so that a failure prints readable text.
  EXPECT_EQ(status_name(result.status), status_name(c.status));
  EXPECT_EQ(restore_reason_name(result.restore_reason), restore_reason_name(c.restore_reason));
  EXPECT_EQ(result.restored, c.restored);
  EXPECT_EQ(world.events, c.events);
  EXPECT_EQ(result, world.outcome) << "the returned outcome is a copy of the transaction's own";
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, TransactionCourse,
    ::testing::Values(
        Case{"TargetReadsSoon",
             [](World& w) { w.script.emplace(30, [](World& x) { x.read_by(Reader::target); }); },
             Status::read, RestoreReason::clipboard_read, true,
             with_published({"dispatch:dispatched", "read:read"})},
        Case{"UnidentifiedReaderCountsAsDelivery",
             [](World& w) { w.script.emplace(30, [](World& x) { x.read_by(Reader::unknown); }); },
             Status::read, RestoreReason::clipboard_read, true,
             with_published({"dispatch:dispatched", "read:read"})},
        Case{"OnlyForeignReaderKeepsText",
             [](World& w) { w.script.emplace(30, [](World& x) { x.read_by(Reader::foreign); }); },
             Status::unverified, RestoreReason::foreign_read_new_text_retained, false,
             with_published({"dispatch:dispatched"})},
        Case{"NobodyReadsKeepsText", [](World&) {}, Status::unverified,
             RestoreReason::not_read_new_text_retained, false, with_published({"dispatch:dispatched"})},
        // A clipboard history reads the moment the text appears, in the
        // settle: the text is rendered for good and the target's paste
        // never reaches the worker, so nothing proves the delivery.
        Case{"ReadBeforeTheChordIsNoDelivery",
             [](World& w) { w.script.emplace(-10, [](World& x) { x.read_by(Reader::unknown); }); },
             Status::unverified, RestoreReason::foreign_read_new_text_retained, false,
             with_published({"dispatch:dispatched"})},
        Case{"ReadBeforeTheChordByTheTargetsProgramIsNoDelivery",
             [](World& w) { w.script.emplace(-10, [](World& x) { x.read_by(Reader::target); }); },
             Status::unverified, RestoreReason::foreign_read_new_text_retained, false,
             with_published({"dispatch:dispatched"})},
        Case{"ReadBeforeTheChordThenTheTargetReads",
             [](World& w) {
               // The early read sets outcome.read but not chord_reads. Only the second one, after
               // the chord, counts as delivery and allows the restore.
               w.script.emplace(-10, [](World& x) { x.read_by(Reader::unknown); });
               w.script.emplace(30, [](World& x) { x.read_by(Reader::target); });
             },
             Status::read, RestoreReason::clipboard_read, true,
             with_published({"dispatch:dispatched", "read:read"})},
        Case{"ReadBeforeTheChordThenInsertion",
             [](World& w) {
               // The text was already rendered in the settle, so no later read may come; seeing it
               // in the field is then enough proof to restore the clipboard.
               w.script.emplace(-10, [](World& x) { x.read_by(Reader::unknown); });
               w.script.emplace(100, [](World& x) { x.inserted = true; });
             },
             Status::inserted, RestoreReason::target_insertion, true,
             with_published({"dispatch:dispatched", "read:inserted"})},
        Case{"InsertionWithoutRead",
             [](World& w) { w.script.emplace(100, [](World& x) { x.inserted = true; }); },
             Status::inserted, RestoreReason::target_insertion, true,
             with_published({"dispatch:dispatched", "read:inserted"})},
        Case{"CancelDuringSettle",
             [](World& w) { w.script.emplace(-10, [](World& x) { x.cancel_signalled = true; }); },
             Status::cancelled_before_dispatch, RestoreReason::cancelled_before_dispatch, true, kPublished},
        Case{"ClipboardTakenDuringSettle",
             [](World& w) { w.script.emplace(-10, [](World& x) { x.take_clipboard(); }); },
             Status::changed_before_dispatch, RestoreReason::clipboard_changed, false, kPublished},
        Case{"TargetLeftForeground", [](World& w) { w.dispatch_sets_target_changed = true; },
             Status::target_changed, RestoreReason::not_dispatched, true, kPublished},
        Case{"NoKeyAccepted", [](World& w) { w.sent = 0; }, Status::not_dispatched,
             RestoreReason::not_dispatched, true, kPublished},
        Case{"PartialChordThenRead",
             [](World& w) {
               // Two of the four key events were accepted. No dispatch event is reported, and the
               // later read brings the restore but does not raise the status to read.
               w.sent = 2;
               w.script.emplace(30, [](World& x) { x.read_by(Reader::target); });
             },
             Status::partial_dispatch, RestoreReason::clipboard_read, true,
             with_published({"read:partial_dispatch"})},
        Case{"KeyLeftPressedThenRead",
             [](World& w) {
               // All four events were accepted, yet one key still counts as pressed, which is
               // enough to make the dispatch partial.
               w.unreleased = 1;
               w.script.emplace(30, [](World& x) { x.read_by(Reader::target); });
             },
             Status::partial_dispatch, RestoreReason::clipboard_read, true,
             with_published({"read:partial_dispatch"})},
        Case{"ForeignReadInGraceUndoesUnidentifiedDelivery",
             [](World& w) {
               // The unidentified read at 30 is reported as a delivery at once. The foreign read
               // at 200 falls in the grace period and makes that delivery doubtful, so the final
               // status is unverified, while the event already sent stays in the list.
               w.script.emplace(30, [](World& x) { x.read_by(Reader::unknown); });
               w.script.emplace(200, [](World& x) { x.read_by(Reader::foreign); });
             },
             Status::unverified, RestoreReason::foreign_read_new_text_retained, false,
             with_published({"dispatch:dispatched", "read:read"})},
        Case{"ClipboardTakenInGraceIsNotOverwritten",
             [](World& w) {
               // The delivery stands, so the status stays read, but restoring would destroy what
               // the other program has put on the clipboard.
               w.script.emplace(30, [](World& x) { x.read_by(Reader::target); });
               w.script.emplace(200, [](World& x) { x.take_clipboard(); });
             },
             Status::read, RestoreReason::clipboard_changed, false,
             with_published({"dispatch:dispatched", "read:read"})},
        Case{"CancelAfterDispatchIsOnlyRecorded",
             [](World& w) {
               // The keys are already out when the signal comes at 10, so the course goes on as
               // usual. CancelDuringSettle is the counterpart, where the same signal stops the
               // dispatch.
               w.script.emplace(10, [](World& x) { x.cancel_signalled = true; });
               w.script.emplace(30, [](World& x) { x.read_by(Reader::target); });
             },
             Status::read, RestoreReason::clipboard_read, true,
             with_published({"dispatch:dispatched", "read:read"})}),
    [](const auto& info) { return info.param.name; });

TEST(TransactionCourse, PublishFailureEndsAfterFirstProgress) {
  World world;
  world.publish_ok = false;
  const Outcome result = world.run();
  EXPECT_EQ(result.status, Status::clipboard_busy);
  // The phase stays where the failure happened: there is no settle, dispatch or restore after a
  // failed publication.
  EXPECT_EQ(result.phase, Phase::snapshot);
  EXPECT_EQ(world.events, std::vector<std::string>{"progress:snapshot"});
  EXPECT_EQ(world.dispatch_calls, 0);
}

TEST(TransactionCourse, ChordWaitsForTheSettle_AndNeverWhenCancelled) {
  World world;
  world.script.emplace(30, [](World& x) { x.read_by(Reader::target); });
  world.run();
  // The clock counts whole milliseconds: publication read at a tick may have
  // happened up to one before the next, so 50 ticks after it can be 49 ms.
  EXPECT_GT(world.dispatched_at - 50 - world.published_at, kSettleMs);

  World cancelled;
  cancelled.script.emplace(-10, [](World& x) { x.cancel_signalled = true; });
  const Outcome result = cancelled.run();
  EXPECT_EQ(cancelled.dispatch_calls, 0);
  EXPECT_TRUE(result.cancelled);
  // A cancelled run still goes through restore, which sets this phase, because the new text was
  // already published.
  EXPECT_EQ(result.phase, Phase::restoring);
}

TEST(TransactionCourse, TheSettlesLastSliceEndsWithItsFiftyMilliseconds) {
  World world;
  // Each wait now lasts 2 ms longer than asked. The upper bound below holds only if the last wait
  // is cut to the time that is left; a full slice there would overrun it.
  world.pump_overshoot_ms = 2;
  world.script.emplace(30, [](World& x) { x.read_by(Reader::target); });
  world.run();
  const std::int64_t settle = world.dispatched_at - 50 - world.published_at;
  EXPECT_GT(settle, kSettleMs);
  EXPECT_LE(settle, kSettleMs + 3) << "a whole slice after the settle";
}

TEST(TransactionCourse, GraceRunsFromTheLastRead) {
  World world;
  world.script.emplace(30, [](World& x) { x.read_by(Reader::target); });
  // This read has to fall inside the grace begun by the read at 30. It moves last_delivery_ms, so
  // the restore is due kGraceMs after 400 and not after 30; the 10 ms in the upper bound leave
  // room for the last pump slice.
  world.script.emplace(400, [](World& x) { x.read_by(Reader::target); });
  world.run();
  EXPECT_GE(world.restore_at, world.dispatched_at + 400 + kGraceMs);
  EXPECT_LT(world.restore_at, world.dispatched_at + 400 + kGraceMs + 10);
}

TEST(TransactionCourse, ReadWaitGivesUpAfterOneSecond) {
  World world;
  // The run is over before this entry falls due, so read stays false in the outcome.
  world.script.emplace(1200, [](World& x) { x.read_by(Reader::target); });  // too late
  const Outcome result = world.run();
  EXPECT_EQ(result.status, Status::unverified);
  EXPECT_FALSE(result.read);
  EXPECT_GE(world.now_ms - world.dispatched_at, kReadWaitMs);
  EXPECT_LT(world.now_ms - world.dispatched_at, kReadWaitMs + 10);
}

TEST(TransactionCourse, EvidenceIsNotAskedForAnIncompleteChord) {
  World partial;
  partial.sent = 3;
  // The field shows the text from the start, so a single query would report an insertion. Zero
  // queries and no insertion show that the driver did not ask at all.
  partial.inserted = true;
  const Outcome result = partial.run();
  EXPECT_EQ(partial.insertion_queries, 0);
  EXPECT_FALSE(result.target_inserted);

  World without_hook;
  without_hook.has_insertion_hook = false;
  EXPECT_EQ(without_hook.run().status, Status::unverified);
}

TEST(TransactionCourse, InsertionSeenInGraceMakesStatusInserted) {
  World world;
  world.script.emplace(30, [](World& x) { x.read_by(Reader::target); });
  world.script.emplace(300, [](World& x) { x.inserted = true; });
  const Outcome result = world.run();
  // The read is reported when it happens. The insertion at 300 then changes the final status and
  // restore reason without sending a second event.
  EXPECT_EQ(world.events.back(), "read:read");
  EXPECT_EQ(result.status, Status::inserted);
  EXPECT_EQ(result.restore_reason, RestoreReason::target_insertion);
}

TEST(TransactionCourse, MissingDispatcherIsAWiringFault) {
  // dispatch_paste is among the hooks left unset. Calling an empty std::function throws
  // std::bad_function_call, and the driver lets it reach the caller instead of turning it into a
  // status.
  TransactionPort port;
  Outcome outcome;
  std::int64_t last = 0;
  port.outcome = &outcome;
  port.last_delivery_ms = &last;
  port.now_ms = [] { return std::int64_t{0}; };
  port.publish = [] { return true; };
  port.is_owner = [] { return true; };
  port.sequence_unchanged = [] { return true; };
  port.refresh_cancelled = [] { return false; };
  port.restore = [] { return true; };
  std::int64_t now = 0;
  // Replaces the constant clock set above. Time has to advance with pump, or the settle would
  // never end and the dispatch would not be reached.
  port.now_ms = [&] { return now; };
  port.pump = [&](std::uint32_t ms) { now += ms; };
  EXPECT_THROW(run_transaction(port), std::bad_function_call);
}

}  // namespace
}  // namespace mirelle
