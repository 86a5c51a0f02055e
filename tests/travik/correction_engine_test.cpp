// The correction engine on virtual time: no threads, no sleeps. The engine
// runs in the test's thread; its waits advance a virtual clock to the next
// scripted event (a paste notice, a key, a field change) or to their limit.

#include "travik/correction_engine.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/base64.h"

namespace travik {
namespace {

using mirelle::EditableInputSnapshot;

const std::string kId = "gen-1";

std::string request_json(const std::string& operation, const std::string& inserted, const std::string& id = kId) {
  return "{\"generationId\":\"" + id + "\",\"operationType\":\"" + operation +
         "\",\"serverOriginalText\":\"orig\",\"insertedText\":\"" + inserted + "\"}";
}

// Builds a complete reading. The element key is the same on each call, so a new text counts as an
// edit of the same field and not as a move to another one. A negative caret means the end of the
// text: for u"hello world" both full_units and caret become 11.
EditableInputSnapshot field_of(const std::u16string& text, std::int32_t caret = -1) {
  EditableInputSnapshot snapshot;
  snapshot.platform = "windows";
  snapshot.process_name = "notes.exe";
  snapshot.element_key = "4242:1:2";
  snapshot.has_text = true;
  snapshot.text = text;
  snapshot.full_units = static_cast<std::int32_t>(text.size());
  snapshot.caret = caret < 0 ? static_cast<std::int32_t>(text.size()) : caret;
  snapshot.selection = 0;
  snapshot.window_handle = 77;
  return snapshot;
}

// Drives the engine from one thread. A test submits a request and schedules events, then
// run_pending_job() runs the job, and the engine's own waits and readings play the events back and
// move the clock. The callbacks capture this desk's address, so a desk must stay where it was
// built.
struct VirtualDesk {
  // Starts well above zero and only grows. Tests work with delays from it, so its starting value
  // does not show in the reported durations.
  std::uint64_t now = 10000;
  struct Event {
    std::uint64_t at;
    std::function<void()> run;
  };
  std::vector<Event> events;
  std::optional<EditableInputSnapshot> field;  // nullopt: a reading fails
  // Virtual time that one reading costs. It shows up in the expected durations, for example as the
  // 30 in 2000 + 800 + 30 + 400.
  std::uint64_t read_ms = 30;
  std::function<void()> during_read;  // runs inside every reading
  std::vector<std::string> lines;
  // Declared last, so it is destroyed first, while the clock, the events and the lines its
  // callbacks refer to still exist.
  std::unique_ptr<CorrectionEngine> engine;

  VirtualDesk() {
    CorrectionEngineSystem system;
    // Only the first clock follows virtual time. The second returns a constant, so a run gives the
    // same output each time.
    system.clock = CorrectionClock{[this] { return now; }, [] { return std::int64_t{1700000000123}; }};
    system.wait_until = [this](std::unique_lock<std::mutex>& lock, std::condition_variable&, std::uint64_t until) {
      // A real condition variable wait gives up the mutex while it blocks. The same is needed
      // here, because an event calls back into the engine on this very thread, and locking a
      // std::mutex that the thread already holds is undefined behaviour.
      lock.unlock();
      // An event that is due ends the wait early, with the clock at the event's time, as a
      // notification would. Otherwise the full wait passes at once. For an endless wait with no
      // event left the clock stays put, since moving it to kWaitForever would ruin all later time
      // arithmetic.
      if (!run_next_event(until) && until != kWaitForever) now = std::max(now, until);
      lock.lock();
    };
    system.read_snapshot = [this](EditableInputSnapshot& snapshot, bool) {
      const std::uint64_t end = now + read_ms;
      // Runs whatever falls due while the reading is in progress, the end included. The field is
      // copied only afterwards, so a change scheduled for the middle of a reading is already part
      // of its result.
      while (run_next_event(end)) {
      }
      // Called before the clock moves to the end of the reading, so a hook that throws leaves the
      // reading's 30 ms uncounted.
      if (during_read) during_read();
      // The hook may have pushed the clock past the end already, as a hanging provider does, and
      // the clock must not go back.
      now = std::max(now, end);
      if (!field) {
        snapshot = EditableInputSnapshot{};
        return false;
      }
      snapshot = *field;
      return true;
    };
    // With no worker or watchdog thread, tests call run_pending_job() and
    // enforce_terminal_deadline() themselves, which fixes the order of everything.
    system.start_threads = false;
    engine = std::make_unique<CorrectionEngine>(system);
  }

  // The delay counts from the moment of this call, not from the previous event. Calls made before
  // the job runs thus share one origin: dispatched_after(20) and types_after(2000, ...) lie 1980
  // ms apart.
  void at(std::uint64_t delay_ms, std::function<void()> run) { events.push_back({now + delay_ms, std::move(run)}); }
  // Runs the earliest event if it is due by the given time, the limit itself included, and tells
  // whether one ran. Of several events at the same time, the one added first goes first.
  bool run_next_event(std::uint64_t until) {
    auto next = std::min_element(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    if (next == events.end() || next->at > until) return false;
    // The event is taken out of the list before it runs, because its function may add events, and
    // a growing vector would invalidate both the iterator and the running function.
    Event event = std::move(*next);
    events.erase(next);
    // An event whose time has already passed, say during a long reading, runs late at the current
    // time and does not turn the clock back.
    now = std::max(now, event.at);
    event.run();
    return true;
  }
  LineSink sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
  void submit(const std::string& json) { engine->submit_request(json, sink()); }
  void dispatched_after(std::uint64_t delay_ms, const std::string& id = kId) {
    at(delay_ms, [this, id] { engine->mark_paste_dispatched(id); });
  }
  // The user edits the field: a key, then the new text.
  void types_after(std::uint64_t delay_ms, std::u16string text, bool enter = false) {
    // The text is captured by value because the lambda runs long after this call returns. The
    // field changes before the key is announced, so a reading caused by the key finds the new
    // text. One flag fills both arguments of the typing call.
    at(delay_ms, [this, text, enter] {
      field = field_of(text);
      engine->handle_typing_activity(enter, enter);
    });
  }
  // Each line as its kind: "status <word> <detail>", "timing <label>",
  // "diagnostic <phase>", "input_observation <reason>", "correction_changed".
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      std::vector<std::string> fields;
      std::size_t start = 0;
      // The loop has no condition of its own: the piece after the last tab must be stored as well,
      // even when it is empty, and only then does it break.
      for (std::size_t tab = line.find('\t'); ; tab = line.find('\t', start)) {
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      if (fields[0] == "correction_tracking_status" && fields[1] == "diagnostic") {
        // Keeps just the first word of the diagnostic, such as "phase=finish", so that tests do
        // not depend on the details written after it. Without a space the whole field is kept.
        out.push_back("diagnostic " + fields[2].substr(0, fields[2].find(' ')));
      } else if (fields[0] == "correction_tracking_status") {
        out.push_back("status " + fields[1] + " " + fields[2]);
      } else if (fields[0] == "correction_tracking_timing") {
        out.push_back("timing " + fields[1]);
      } else if (fields[0] == "input_observation") {
        // 10 is the length of the searched text "reason":" with its quotes, so the index points at
        // the first character of the value, which runs to the next quote.
        const std::size_t reason = line.find("\"reason\":\"") + 10;
        out.push_back("input_observation " + line.substr(reason, line.find('"', reason) - reason));
      } else {
        out.push_back(fields[0]);
      }
    }
    return out;
  }
  std::string edited_text_reported() const {
    for (const std::string& line : lines) {
      if (line.rfind("correction_changed\t", 0) != 0) continue;
      // 19 is the length of "correction_changed" plus its tab; the rest of the line is the
      // payload.
      const std::string json = velmora::base64::decode(line.substr(19)).value_or("");
      const std::size_t at = json.find("\"editedText\":\"") + 14;
      return json.substr(at, json.find('"', at) - at);
    }
    return "<none>";
  }
};

// What a POLISH request writes when the first reading after the dispatch already holds the
// inserted text. Tests of later stages put their own lines after it.
const std::vector<std::string> kArmedStart = {
    "status prepared post-dispatch-observer", "timing post-snapshot-start", "diagnostic phase=baseline",
    "input_observation initial-snapshot",     "status armed post-insertion-snapshot",
    "status started keyboard-driven-input-observer"};

// Takes the head by value, so appending changes a copy and the shared kArmedStart stays as it is.
std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(CorrectionEngine, StableEditReportsTheCorrection) {
  VirtualDesk desk;
  desk.submit(request_json("POLISH", "hello world"));
  desk.field = field_of(u"hello world");
  desk.dispatched_after(20);
  desk.types_after(2000, u"hello word");
  ASSERT_TRUE(desk.engine->run_pending_job());
  EXPECT_EQ(desk.kinds(), with(kArmedStart, {"diagnostic phase=sample", "diagnostic phase=observe",
                                             "diagnostic phase=finish", "correction_changed",
                                             "status detected stable-edit", "status finished stable-edit",
                                             "timing post-snapshot-finish"}));
  EXPECT_EQ(desk.edited_text_reported(), "hello word");
  const std::string& timing = desk.lines.back();
  // Dispatch at +20, the key at +2000, its sample 800 ms later takes 30 ms,
  // the edit is stable 400 ms after that: 3210 ms after the dispatch.
  EXPECT_EQ(timing, "correction_tracking_timing\tpost-snapshot-finish\t3210\tgen-1");
}

// The observation still runs to its stable end, as for POLISH, so the missing correction_changed
// line is due to the operation type and not to an early stop.
TEST(CorrectionEngine, DeliveryNeverReportsACorrection) {
  VirtualDesk desk;
  desk.submit(request_json("DELIVERY", "hello world"));
  desk.field = field_of(u"hello world");
  desk.dispatched_after(20);
  desk.types_after(2000, u"hello word");
  desk.engine->run_pending_job();
  const std::vector<std::string> kinds = desk.kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "status observed post-insertion-snapshot"), kinds.end());
  EXPECT_EQ(std::find(kinds.begin(), kinds.end(), "correction_changed"), kinds.end());
  // The last line is the timing of the finish, so the final status is the one before it.
  EXPECT_EQ(kinds[kinds.size() - 2], "status finished stable-edit");
}

// One way for an observation to end. The arrange step gets a desk whose request is submitted and
// whose field holds the inserted text, and it runs before the job starts.
struct FinishCase {
  const char* name;
  std::function<void(VirtualDesk&)> arrange;
  std::vector<std::string> tail;  // after the armed start
};

// Each case gets a fresh desk. The quiet case writes no sample line, while the others do after a
// key: a field is sampled because of typing, so cases that change the field directly must also
// announce a key.
TEST(CorrectionEngine, EachEndOfAnArmedObservation) {
  const std::vector<FinishCase> cases = {
      {"quiet field times out",
       [](VirtualDesk&) {},
       {"diagnostic phase=finish", "status finished timeout", "timing post-snapshot-finish"}},
      {"field reading fails",
       [](VirtualDesk& d) {
         d.at(2000, [&d] {
           d.field.reset();
           d.engine->handle_typing_activity(false, false);
         });
       },
       {"diagnostic phase=sample", "diagnostic phase=finish", "status finished input-unavailable",
        "timing post-snapshot-finish"}},
      {"another field",
       [](VirtualDesk& d) {
         d.at(2000, [&d] {
           // The text stays equal to the inserted one. Only the element key differs, and that
           // alone ends the observation.
           d.field->element_key = "4242:9:9";
           d.engine->handle_typing_activity(false, false);
         });
       },
       {"diagnostic phase=sample", "diagnostic phase=finish", "status finished target-changed",
        "timing post-snapshot-finish"}},
      {"field cleared", [](VirtualDesk& d) { d.types_after(2000, u""); },
       {"diagnostic phase=sample", "diagnostic phase=finish", "status finished input-cleared",
        "timing post-snapshot-finish"}},
      {"rewrite confirmed with Enter",
       [](VirtualDesk& d) {
         d.types_after(2000, u"something else entirely, much longer than before");
         // This key comes 10 ms before the sample that the key at +2000 makes due at +2800, so
         // only one sample line appears. Compare the next case, where a rewrite without Enter ends
         // as a large modification.
         d.at(2790, [&d] { d.engine->handle_typing_activity(true, true); });
       },
       {"diagnostic phase=sample", "diagnostic phase=finish", "status finished press-enter",
        "timing post-snapshot-finish"}},
      {"rewrite without Enter", [](VirtualDesk& d) { d.types_after(2000, u"something else entirely, much longer"); },
       {"diagnostic phase=sample", "diagnostic phase=finish", "status finished large-modification",
        "timing post-snapshot-finish"}},
  };
  for (const FinishCase& test : cases) {
    SCOPED_TRACE(test.name);
    VirtualDesk desk;
    desk.submit(request_json("POLISH", "hello world"));
    desk.field = field_of(u"hello world");
    desk.dispatched_after(20);
    test.arrange(desk);
    desk.engine->run_pending_job();
    EXPECT_EQ(desk.kinds(), with(kArmedStart, test.tail));
    EXPECT_EQ(desk.edited_text_reported(), "<none>");
  }
}

// The observation ends before it is armed, so here the tail is the complete output and is compared
// without kArmedStart. The two timing lines come as a pair: where no paste notice for this
// generation arrives, neither is written.
TEST(CorrectionEngine, EachEndBeforeArming) {
  const std::vector<FinishCase> cases = {
      {"no paste notice in 15 s", [](VirtualDesk&) {},
       {"status prepared post-dispatch-observer", "diagnostic phase=finish",
        "input_observation paste-not-dispatched", "status finished paste-not-dispatched"}},
      {"notice for another generation", [](VirtualDesk& d) { d.dispatched_after(20, "gen-0"); },
       {"status prepared post-dispatch-observer", "diagnostic phase=finish",
        "input_observation paste-not-dispatched", "status finished paste-not-dispatched"}},
      {"field too long",
       [](VirtualDesk& d) {
         d.dispatched_after(20);
         // The text itself stays at 11 units, so the limit is applied to the reported full length
         // and not to the text that was delivered.
         d.field->full_units = 200001;
       },
       {"status prepared post-dispatch-observer", "timing post-snapshot-start", "diagnostic phase=finish",
        "input_observation actual-content-too-long", "status finished actual-content-too-long",
        "timing post-snapshot-finish"}},
      {"text not in the field",
       [](VirtualDesk& d) {
         d.dispatched_after(20);
         d.field = field_of(u"something else");
       },
       {"status prepared post-dispatch-observer", "timing post-snapshot-start", "diagnostic phase=finish",
        "input_observation inserted-text-not-found", "status finished inserted-text-not-found",
        "timing post-snapshot-finish"}},
      {"no reading at all",
       [](VirtualDesk& d) {
         d.dispatched_after(20);
         d.field.reset();
       },
       {"status prepared post-dispatch-observer", "timing post-snapshot-start", "diagnostic phase=finish",
        "input_observation post-insertion-snapshot-unavailable",
        "status finished post-insertion-snapshot-unavailable", "timing post-snapshot-finish"}},
  };
  for (const FinishCase& test : cases) {
    SCOPED_TRACE(test.name);
    VirtualDesk desk;
    desk.submit(request_json("POLISH", "hello world"));
    desk.field = field_of(u"hello world");
    test.arrange(desk);
    desk.engine->run_pending_job();
    EXPECT_EQ(desk.kinds(), test.tail);
  }
}

// The text never appears, so all attempts are used up. Waits lie only between attempts, which
// gives five readings and four pauses: 150 + 1000 = 1150 ms.
TEST(CorrectionEngine, LocatesForFiveAttempts_250msApart) {
  VirtualDesk desk;
  desk.submit(request_json("POLISH", "hello world"));
  desk.field = field_of(u"nothing yet");
  // With no delay the dispatch is handled without moving the clock, so the measured time holds
  // nothing but the readings and the pauses.
  desk.dispatched_after(0);
  int reads = 0;
  desk.during_read = [&] { ++reads; };
  const std::uint64_t started = desk.now;
  desk.engine->run_pending_job();
  EXPECT_EQ(reads, 5);
  EXPECT_EQ(desk.now - started, 5 * 30 + 4 * 250u);
}

TEST(CorrectionEngine, AKeyDuringTheSampleKeepsTheEditFromBeingStable) {
  VirtualDesk desk;
  desk.submit(request_json("POLISH", "hello world"));
  desk.field = field_of(u"hello world");
  desk.dispatched_after(20);
  desk.types_after(2000, u"hello word");
  bool keyed = false;
  desk.during_read = [&] {
    // The flag limits this to one extra key. Without it each sample would bring a new key and the
    // edit could not become stable. The first reading still sees "hello world" and is left alone.
    if (desk.field->text == u"hello word" && !keyed) {
      keyed = true;
      desk.engine->handle_typing_activity(false, false);  // typed while the field was read
    }
  };
  desk.engine->run_pending_job();
  const std::vector<std::string> kinds = desk.kinds();
  // No stable end after the first sample: a second sample 800 ms after the
  // late key comes first, and only then is the edit stable.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "diagnostic phase=sample"), 2);
  EXPECT_EQ(kinds[kinds.size() - 2], "status finished stable-edit");
  EXPECT_EQ(desk.edited_text_reported(), "hello word");
}

TEST(CorrectionEngine, NewerRequestCancelsTheRunningOne_AndOnlyTheLatestJobRuns) {
  VirtualDesk desk;
  desk.submit(request_json("POLISH", "first", "gen-a"));
  desk.submit(request_json("POLISH", "second", "gen-b"));
  desk.submit(request_json("POLISH", "third", "gen-c"));
  desk.field = field_of(u"third");
  desk.dispatched_after(20, "gen-c");
  ASSERT_TRUE(desk.engine->run_pending_job());
  EXPECT_FALSE(desk.engine->run_pending_job()) << "older jobs were dropped from the slot";
  const std::vector<std::string>& lines = desk.lines;
  // The two superseded requests take three lines each, the last of them the finish, so the
  // remaining request begins at index 6.
  EXPECT_EQ(lines[2], "correction_tracking_status\tfinished\tcancelled\tgen-a");
  EXPECT_EQ(lines[5], "correction_tracking_status\tfinished\tcancelled\tgen-b");
  EXPECT_EQ(lines[6], "correction_tracking_status\tprepared\tpost-dispatch-observer\tgen-c");

  // A cancel while the engine waits for the dispatch ends it at once.
  VirtualDesk cancelled;
  cancelled.submit(request_json("POLISH", "hello world"));
  cancelled.at(100, [&] { cancelled.engine->cancel(kId); });
  cancelled.engine->run_pending_job();
  EXPECT_EQ(cancelled.kinds(), (std::vector<std::string>{"status prepared post-dispatch-observer",
                                                         "diagnostic phase=finish", "input_observation cancelled",
                                                         "status finished cancelled"}));
}

TEST(CorrectionEngine, CancelCommandsMatchTheTrackedGeneration) {
  VirtualDesk desk;
  desk.submit(request_json("POLISH", "hello world"));
  desk.engine->cancel("gen-other");
  EXPECT_FALSE(desk.engine->active_observation()->finished);
  desk.engine->cancel(kId);
  EXPECT_TRUE(desk.engine->active_observation()->finished);
  const std::size_t lines = desk.lines.size();
  desk.engine->cancel(kId);
  desk.engine->cancel_current();
  EXPECT_EQ(desk.lines.size(), lines) << "finished once";
  // Both outcomes are allowed: the job may be gone from the slot, or it may be taken and dropped.
  // What must not happen is a run that writes further lines.
  EXPECT_FALSE(desk.engine->run_pending_job() && desk.lines.size() > lines) << "the cancelled job is stale";

  VirtualDesk fresh;
  fresh.engine->cancel_current();  // dictation_start with nothing tracked
  EXPECT_TRUE(fresh.lines.empty());
}

TEST(CorrectionEngine, PreviousClipboardInsteadOfTheText_OffersTheRecoveryOnce) {
  VirtualDesk desk;
  desk.submit(request_json("POLISH", "dictated text"));
  // The clipboard comes as four hex digits per UTF-16 unit: 006f, 006c, 0064. It is stored after
  // the request because it belongs to the tracked generation.
  desk.engine->store_previous_clipboard(kId, "006f006c0064");  // "old"
  desk.field = field_of(u"old");
  desk.dispatched_after(20);
  desk.engine->run_pending_job();
  const std::vector<std::string> kinds = desk.kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "status previous-clipboard-inserted observed-content-equals-clipboard"),
            kinds.end());
  std::u16string recovery, expected;
  // A request with a foreign id must not use up the recovery; the next call with the right id
  // still gets it.
  EXPECT_FALSE(desk.engine->take_paste_recovery_texts("gen-other", recovery, expected));
  ASSERT_TRUE(desk.engine->take_paste_recovery_texts(kId, recovery, expected));
  EXPECT_EQ(recovery, u"dictated text");
  EXPECT_EQ(expected, u"old");
  EXPECT_FALSE(desk.engine->take_paste_recovery_texts(kId, recovery, expected)) << "taken once";
}

TEST(CorrectionEngine, ProviderExceptionEndsOnlyThatObservation) {
  VirtualDesk desk;
  desk.submit(request_json("POLISH", "hello world"));
  desk.field = field_of(u"hello world");
  desk.dispatched_after(20);
  desk.during_read = [] { throw std::runtime_error("provider fault"); };
  desk.engine->run_pending_job();
  // The engine leaves the observation as the error passes, then the worker
  // ends it.
  EXPECT_EQ(desk.kinds(), (std::vector<std::string>{"status prepared post-dispatch-observer", "timing post-snapshot-start",
                                                    "timing post-snapshot-finish", "diagnostic phase=finish",
                                                    "input_observation provider-exception",
                                                    "status finished provider-exception"}));
  EXPECT_EQ(desk.lines[2], "correction_tracking_timing\tpost-snapshot-finish\t0\tgen-1") << "the read threw at once";
}

TEST(CorrectionEngine, WatchdogEndsAnObservationStuckInAReading) {
  VirtualDesk desk;
  desk.submit(request_json("POLISH", "hello world"));
  desk.field = field_of(u"hello world");
  desk.dispatched_after(20);
  desk.types_after(2000, u"hello word");
  // The baseline reading passes untouched. In the sample, the watchdog's finish lines are written
  // while the reading is still under way, so they come before the sample line, which the engine
  // writes once the reading returns.
  desk.during_read = [&] {
    if (desk.field->text != u"hello word") return;
    desk.now += 20000;  // the provider hangs past the terminal deadline
    desk.engine->enforce_terminal_deadline();
  };
  desk.engine->run_pending_job();
  EXPECT_EQ(desk.kinds(), with(kArmedStart, {"diagnostic phase=finish", "status finished timeout",
                                             "diagnostic phase=sample", "timing post-snapshot-finish"}))
      << "the engine sees the end when its reading returns";
}

TEST(CorrectionEngine, InvalidRequestIsSkipped_WithoutARawId) {
  VirtualDesk desk;
  // The id contains a JSON escape for a tab. Tabs separate the fields of a reported line, so the
  // id is expected to be left empty; the usable id "g" of the last request is reported.
  desk.submit(request_json("polish", "t", "bad\\u0009id"));
  desk.submit(request_json("POLISH", "t", ""));
  // A number where a string belongs: the extractor takes the next quoted
  // text, and here there is none.
  desk.submit("{\"generationId\":\"g\",\"operationType\":\"POLISH\",\"serverOriginalText\":\"o\",\"insertedText\":5}");
  EXPECT_EQ(desk.lines, (std::vector<std::string>{"correction_tracking_status\tskipped\tinvalid-request\t",
                                                  "correction_tracking_status\tskipped\tinvalid-request\t",
                                                  "correction_tracking_status\tskipped\tinvalid-request\tg"}));
  EXPECT_EQ(desk.engine->active_observation(), nullptr);
}

// The clock moves by hand: a timeout at 1000 blocks workers up to 5999, and the one at 6000 runs
// again. Each failure starts a new pause of 5000 ms.
TEST(CorrectionSnapshots, BackOffAfterAHungOrFailedWorker) {
  std::uint64_t now = 1000, backoff = 0;
  std::vector<std::string> errors;
  SnapshotWorkerRun next{mirelle::SnapshotWorkerResult::timed_out, std::nullopt};
  int runs = 0;
  const SnapshotWorkerRunner runner = [&](bool, EditableInputSnapshot& snapshot) {
    ++runs;
    if (next.result == mirelle::SnapshotWorkerResult::snapshot_read) snapshot = field_of(u"x");
    return next;
  };
  const auto read = [&] {
    EditableInputSnapshot snapshot;
    snapshot.text = u"stale";
    const bool ok = read_snapshot_for_correction(backoff, snapshot, false, true, runner, [&] { return now; },
                                                 [&](std::string_view line) { errors.emplace_back(line); });
    if (!ok) {
      EXPECT_TRUE(snapshot.text.empty()) << "a failed reading leaves no stale text";
    }
    return ok;
  };
  EXPECT_FALSE(read());
  EXPECT_EQ(errors, std::vector<std::string>{"correction_snapshot:status=timeout"});
  now += 4999;
  EXPECT_FALSE(read());
  EXPECT_EQ(runs, 1) << "no worker during the back-off";

  now += 1;
  next = {mirelle::SnapshotWorkerResult::failed, 0xC0000005u};
  EXPECT_FALSE(read());
  EXPECT_EQ(errors.back(), "correction_snapshot:status=worker-failure exit=0xc0000005");
  now += 5000;
  next = {mirelle::SnapshotWorkerResult::failed, std::nullopt};
  EXPECT_FALSE(read());
  EXPECT_EQ(errors.back(), "correction_snapshot:status=worker-failure exit=none");
  now += 5000;
  next = {mirelle::SnapshotWorkerResult::no_input, std::nullopt};
  EXPECT_FALSE(read());
  // The clock has not moved since the previous reading, so a back-off after no_input would make
  // this one fail.
  next = {mirelle::SnapshotWorkerResult::snapshot_read, std::nullopt};
  EXPECT_TRUE(read()) << "no input starts no back-off";
  // Timeout, two failures, no input and one success make five runs. The call during the back-off
  // started no worker and wrote no error, and no input is not an error either, which leaves three.
  EXPECT_EQ(runs, 5);
  EXPECT_EQ(errors.size(), 3u);
}

// Without UI Automation every worker would only answer "no input": none is
// started, and none is counted as failed or hung.
TEST(CorrectionSnapshots, NoWorkerWhereNoReadingIsPossible) {
  std::uint64_t backoff = 0;
  std::vector<std::string> errors;
  int runs = 0;
  // This runner would succeed if it were called, so a failed reading together with a count of zero
  // shows that it was not started.
  const SnapshotWorkerRunner runner = [&](bool, EditableInputSnapshot& snapshot) {
    ++runs;
    snapshot = field_of(u"x");
    return SnapshotWorkerRun{mirelle::SnapshotWorkerResult::snapshot_read, std::nullopt};
  };
  const auto read = [&](bool possible) {
    EditableInputSnapshot snapshot;
    snapshot.text = u"stale";
    const bool ok = read_snapshot_for_correction(backoff, snapshot, true, possible, runner, [] { return 1000; },
                                                 [&](std::string_view line) { errors.emplace_back(line); });
    EXPECT_EQ(snapshot.text, ok ? u"x" : u"");
    return ok;
  };
  for (int attempt = 0; attempt < kLocateAttempts; ++attempt) EXPECT_FALSE(read(false));
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(backoff, 0u);
  // Works at once at the same fixed time, because the refused attempts left no back-off behind.
  EXPECT_TRUE(read(true));
  EXPECT_EQ(runs, 1);
}

TEST(CorrectionSnapshots, PreviousClipboardHex) {
  // The last two units, d83d and de00, are a surrogate pair and form one character.
  EXPECT_EQ(utf16_from_hex("00680069d83dde00"), u"hi\U0001F600");
  // In order: empty, a length that is not a multiple of four, a digit that is not hex, a zero
  // unit, more digits that are not hex, and an upper-case digit. One bad unit empties the whole
  // result; the good units before it are not kept.
  for (const char* bad : {"", "0068006", "00680G69", "006800690000", "00ZZ", "0068006A"}) {
    EXPECT_EQ(utf16_from_hex(bad), u"") << bad;
  }
  // 80000 digits make 20000 units, the longest value accepted. One unit more gives an empty
  // result, not a shortened one.
  EXPECT_EQ(utf16_from_hex(std::string(80000, 'a')).size(), 20000u);
  EXPECT_EQ(utf16_from_hex(std::string(80004, 'a')), u"");

  VirtualDesk desk;
  desk.submit(request_json("POLISH", "hello world"));
  desk.engine->store_previous_clipboard(kId, "006f006c0064");
  // A malformed value replaces the earlier good one with an empty text and does not leave the old
  // one in place.
  desk.engine->store_previous_clipboard(kId, "006F006C0064");  // upper case: emptied
  EXPECT_EQ(desk.engine->active_observation()->previous_clipboard, u"");
  // The stored text is empty at this point, so it would turn into "old" if the foreign id were
  // accepted.
  desk.engine->store_previous_clipboard("gen-other", "006f006c0064");
  EXPECT_EQ(desk.engine->active_observation()->previous_clipboard, u"");
}

}  // namespace
}  // namespace travik
