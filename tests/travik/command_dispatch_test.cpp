/*
 * Sends command lines through the dispatcher and checks the lines it writes, the thread messages
 * it posts and the calls it makes on its parts. Recording doubles write into one shared log, so
 * the order of calls across parts can be compared. For probes, a gated double holds the worker
 * thread inside an examination, which lets a test overtake, silence or cancel a request at a known
 * moment. The last tests drive the reader that cuts incoming text into lines and passes them on,
 * with a line limit of 64.
 */
#include "travik/command_dispatch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait_until.h"
#include "tests/travik/travik_fixture.h"
#include "travik/command_reader.h"
#include "travik/line_protocol.h"
#include "travik/key_codes.h"

namespace travik {
namespace {

using testing::TravikCore;

// Record what the dispatcher hands to the later Parts, in one call log.
using CallLog = std::vector<std::string>;

// Keeps a reference to the log, so the log must outlive it. The sink given to start is ignored, so
// this double writes no lines of its own.
class RecordingFocus final : public FocusMonitor {
 public:
  explicit RecordingFocus(CallLog& log) : log_(log) {}
  void start(std::string_view trace, LineSink) override { log_.push_back("focus.start " + std::string(trace)); }
  void stop(std::string_view trace) override { log_.push_back("focus.stop " + std::string(trace)); }
  void cancel(std::string_view trace) override { log_.push_back("focus.cancel " + std::string(trace)); }
  void reset() override { log_.push_back("focus.reset"); }

 private:
  CallLog& log_;
};

class RecordingCorrection final : public CorrectionTracking {
 public:
  explicit RecordingCorrection(CallLog& log) : log_(log) {}
  void submit_request(std::string_view json, LineSink) override {
    log_.push_back("correction.submit " + std::string(json));
  }
  void cancel_current() override { log_.push_back("correction.cancel_current"); }
  void mark_paste_dispatched(std::string_view id) override { log_.push_back("correction.dispatched " + std::string(id)); }
  void store_previous_clipboard(std::string_view id, std::string_view hex) override {
    log_.push_back("correction.previous " + std::string(id) + " " + std::string(hex));
  }
  void cancel(std::string_view id) override { log_.push_back("correction.cancel " + std::string(id)); }
  // This method and the next leave no log entry, so a call to either does not show in the compared
  // logs.
  bool take_paste_recovery_texts(std::string_view, std::u16string&, std::u16string&) override { return false; }
  void handle_typing_activity(bool, bool) override {}

 private:
  CallLog& log_;
};

// One object serves as both the paste command and the paste recovery. A test can replace `body`,
// and the call is logged before it runs, so a body that throws still leaves its entry.
class RecordingPaste final : public PasteCommand, public PasteRecovery {
 public:
  explicit RecordingPaste(CallLog& log) : log_(log) {}
  std::function<std::string(std::string_view)> body = [](std::string_view) { return std::string("pasted"); };
  std::string run(std::string_view text) override {
    log_.push_back("paste.run " + std::string(text));
    return body(text);
  }
  std::string copy(std::string_view id) override {
    log_.push_back("recovery " + std::string(id));
    return "copied";
  }

 private:
  CallLog& log_;
};

struct Dispatch : ::testing::Test {
  CallLog calls;
  std::shared_ptr<RecordingPaste> paste = std::make_shared<RecordingPaste>(calls);
  // Must come after `calls` and `paste`: members are built in declaration order, and parts() uses
  // both.
  TravikCore core{parts()};

  HelperParts parts() {
    // Starts from parts that are unavailable and replaces four of them; the input target probe is
    // left as it was.
    HelperParts parts = unavailable_helper_parts();
    parts.focus = std::make_shared<RecordingFocus>(calls);
    parts.correction = std::make_shared<RecordingCorrection>(calls);
    parts.paste = paste;
    parts.paste_recovery = paste;
    return parts;
  }

  // Messages are posted only when the main thread id is not 0.
  void SetUp() override { core.hooks.main_thread_id.store(7); }
  // Takes the output away with it, so each call returns only the lines of its own command.
  std::vector<std::string> run(std::string_view line) {
    core.dispatcher.dispatch(line);
    return core.output.take();
  }
};

TEST_F(Dispatch, Capture_SetsTheFlag_AsksForTheBoundaryReset_AndAnswersEveryTime) {
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run("capture_on"), (std::vector<std::string>{"hotkey_reset:capture-mode-updated", "capture_updated"}));
    EXPECT_TRUE(core.hooks.capture_mode.load());
  }
  EXPECT_EQ(run("capture_off").size(), 2u);
  EXPECT_FALSE(core.hooks.capture_mode.load());
  const std::pair<std::uint32_t, std::uint64_t> reset{thread_msg::configuration_changed, kConfigurationCapture};
  // Two capture_on and one capture_off make three posts; the repeated command posts again even
  // though the flag does not change.
  EXPECT_EQ(core.system.posts, (std::vector<std::pair<std::uint32_t, std::uint64_t>>(3, reset)));
}

TEST_F(Dispatch, RecorderAndOnboarding_SetTheirFlagsSilently_AndDropTheTypingCandidate) {
  EXPECT_TRUE(run("recorder_active\t1").empty());
  EXPECT_TRUE(core.hooks.recorder_active.load());
  EXPECT_TRUE(run("onboarding_active\t1").empty());
  EXPECT_TRUE(core.hooks.onboarding.load());
  run("recorder_active\t0");
  EXPECT_FALSE(core.hooks.recorder_active.load());
  ASSERT_EQ(core.system.posts.size(), 3u);
  for (const auto& post : core.system.posts) EXPECT_EQ(post.first, thread_msg::state_changed);
}

TEST_F(Dispatch, Shortcuts_PublishTheDecodedList_ThenAnswer) {
  // Base64 with spaces inside and without padding decodes the same.
  const std::string payload = "eyJkaWN0YXRlIjpbIkNv bnRyb2wrSyJdfQ";
  EXPECT_EQ(run("shortcuts\t" + payload),
            (std::vector<std::string>{"hotkey_reset:shortcuts-updated", "shortcuts_updated"}));
  ASSERT_EQ(core.hooks.bindings().load()->size(), 1u);
  EXPECT_EQ(core.hooks.bindings().load()->front().key, 'K');
  EXPECT_EQ(core.system.posts.back(),
            (std::pair<std::uint32_t, std::uint64_t>{thread_msg::configuration_changed, kConfigurationShortcuts}));
  // A payload without bindings has an answer of its own and still replaces the published list, so
  // the earlier binding is gone.
  EXPECT_EQ(run("shortcuts\te30="), (std::vector<std::string>{"hotkey_reset:shortcuts-updated", "shortcuts_empty"}));
  EXPECT_TRUE(core.hooks.bindings().load()->empty());
}

TEST_F(Dispatch, NoMainThread_NothingIsPosted) {
  core.hooks.main_thread_id.store(0);
  run("capture_on");
  run("shortcuts\te30=");
  EXPECT_TRUE(core.system.posts.empty());
}

TEST_F(Dispatch, Paste_ResetsFocusThenRunsTheBodyOnTheDecodedText) {
  // The id comes back as it was written, leading zeros included, so it is handled as text.
  EXPECT_EQ(run("paste\t007\taGVsbG8gd29ybGQ="), std::vector<std::string>{"insert_result\t007\tpasted"});
  EXPECT_EQ(calls, (std::vector<std::string>{"focus.reset", "paste.run hello world"}));
}

TEST_F(Dispatch, PasteBodyThatThrows_IsReportedAndAnsweredInsertFailed) {
  paste->body = [](std::string_view) -> std::string { throw std::runtime_error("clipboard gone"); };
  EXPECT_EQ(run("paste\t5\tQQ=="), std::vector<std::string>{"insert_result\t5\tinsert_failed"});
  // A thrown int has no message to report, so the diagnostic says "unknown"; the paste still gets
  // its answer.
  paste->body = [](std::string_view) -> std::string { throw 42; };
  EXPECT_EQ(run("paste\t6\tQQ=="), std::vector<std::string>{"insert_result\t6\tinsert_failed"});
  EXPECT_EQ(core.diagnostics.take(),
            (std::vector<std::string>{"paste_command_failed:clipboard gone", "paste_command_failed:unknown"}));
}

TEST_F(Dispatch, LifecycleAndCorrectionCommands_ReachTheirParts) {
  run("dictation_start\tt1");
  run("dictation_stop\tt1");
  run("dictation_cancel\tt1");
  run("track_correction\teyJnIjoxfQ==");
  run("correction_previous_clipboard\tg1\t0041");
  run("correction_paste_starting\t1\tg1");
  run("correction_paste_dispatched\tg1");
  run("cancel_correction\tg1");
  EXPECT_EQ(run("accept_paste_recovery\tg1"), std::vector<std::string>{"paste_recovery_copy\tg1\tcopied"});
  // dictation_start first cancels the running correction, then starts the focus monitor.
  // correction_paste_starting shows up only as focus.reset, and the clipboard hex is handed on
  // undecoded.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"correction.cancel_current", "focus.start t1", "focus.stop t1",
                                      "focus.cancel t1", R"(correction.submit {"g":1})", "correction.previous g1 0041",
                                      "focus.reset", "correction.dispatched g1", "correction.cancel g1",
                                      "recovery g1"}));
}

// A probe that holds each examination until the test lets it finish.
class GatedProbe final : public InputTargetProbe {
 public:
  // The target is recorded before the wait, so wait_examined can see an examination that is still
  // held. Each return uses up one permit.
  ProbeOutcome examine(std::uint64_t target) override {
    std::unique_lock<std::mutex> lock(mutex_);
    examined_.push_back(target);
    changed_.notify_all();
    changed_.wait(lock, [this] { return permits_ > 0; });
    --permits_;
    ++returned_;
    changed_.notify_all();
    return ProbeOutcome{InputTargetResult{InputTargetVerdict::editable, "uia-capability"}, ""};
  }
  // `count` is the total since the probe was made, not the number still held. The time limit turns
  // a stuck worker into a false result.
  bool wait_examined(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return examined_.size() >= count; });
  }
  void permit(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    permits_ += count;
    changed_.notify_all();
  }
  // Lets every examination held now go, then holds the next ones again.
  bool release_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Sets the permits rather than adding to them: with three examined and two returned, one goes
    // free, and a permit left over by a test is discarded.
    permits_ = static_cast<int>(examined_.size() - returned_);
    changed_.notify_all();
    const bool released =
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return returned_ == examined_.size(); });
    permits_ = 0;
    return released;
  }
  std::vector<std::uint64_t> examined() {
    std::lock_guard<std::mutex> lock(mutex_);
    return examined_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint64_t> examined_;
  std::size_t returned_ = 0;
  int permits_ = 0;
};

struct ProbeQueueing : ::testing::Test {
  std::shared_ptr<GatedProbe> probe = std::make_shared<GatedProbe>();
  // A pointer, so that TearDown can destroy the core and then check who still holds the probe.
  std::unique_ptr<TravikCore> core;

  void SetUp() override {
    HelperParts parts = unavailable_helper_parts();
    parts.input_target_probe = probe;
    core = std::make_unique<TravikCore>(parts);
  }
  // The worker is detached and answers into the core, so it must be done
  // with every answer before the core goes: it takes up a last request only
  // once all before it are answered, and that one is held until a dictation
  // start has silenced it. Then the test waits for the worker to leave its
  // loop (it drops the queue's state, and with it the probe, as it returns):
  // a worker still running as the test program exits is the likely cause of
  // a Wine process killed after its test had passed.
  void TearDown() override {
    ASSERT_TRUE(probe->release_held());
    const std::size_t seen = probe->examined().size();
    core->dispatcher.dispatch("probe_input_target\tlast\t99");
    ASSERT_TRUE(probe->wait_examined(seen + 1));
    core->dispatcher.dispatch("dictation_start\tteardown");
    probe->permit(1);
    core.reset();
    // A count of 1 means the fixture's own pointer is the last: the copy in SetUp's parts ended
    // with SetUp, and the core is already gone.
    EXPECT_TRUE(velmora::test_support::wait_until([&] { return probe.use_count() == 1; }))
        << "the probe worker did not stop";
  }
  // Lets the worker finish its `count`-th examination. An answer is waited
  // for; silence is a short window, which a slow machine can only make pass.
  std::vector<std::string> settle(std::size_t count, bool answered) {
    EXPECT_TRUE(probe->wait_examined(count));
    probe->permit(1);
    if (answered) {
      EXPECT_TRUE(velmora::test_support::wait_until([&] { return !core->output.peek().empty(); }));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return core->output.take();
  }
};

TEST_F(ProbeQueueing, OnlyTheLatestRequestIsAnswered) {
  core->dispatcher.dispatch("probe_input_target\tfirst\t11");
  ASSERT_TRUE(probe->wait_examined(1));
  core->dispatcher.dispatch("probe_input_target\tsecond\t22");
  core->dispatcher.dispatch("probe_input_target\tthird\t33");
  // The first was overtaken while probed; the second never got probed.
  EXPECT_TRUE(settle(1, false).empty());
  // The third request is the second examination, hence the 2.
  const std::vector<std::string> lines = settle(2, true);
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests the start of the line only; the last field is not compared.
  EXPECT_EQ(lines[0].rfind("input_target_capability\tthird\teditable\tuia-capability\t33\t", 0), 0u) << lines[0];
  EXPECT_EQ(probe->examined(), (std::vector<std::uint64_t>{11, 33}));
}

TEST_F(ProbeQueueing, DictationStartSilencesTheAnswerInFlight_StopDoesNot) {
  core->dispatcher.dispatch("probe_input_target\tp1\t1");
  ASSERT_TRUE(probe->wait_examined(1));
  // Comes while the probe is held, so the answer is produced after the dictation began.
  core->dispatcher.dispatch("dictation_start\ttrace-a");
  EXPECT_TRUE(settle(1, false).empty());
  core->dispatcher.dispatch("probe_input_target\tp2\t2");
  ASSERT_TRUE(probe->wait_examined(2));
  core->dispatcher.dispatch("dictation_stop\ttrace-a");
  EXPECT_EQ(settle(2, true).size(), 1u);
}

TEST_F(ProbeQueueing, DictationCancel_DropsThePendingRequestOnlyForTheCurrentTrace) {
  core->dispatcher.dispatch("dictation_start\ttrace-a");
  core->dispatcher.dispatch("probe_input_target\tbusy\t1");
  ASSERT_TRUE(probe->wait_examined(1));
  core->dispatcher.dispatch("probe_input_target\twaiting\t2");
  core->dispatcher.dispatch("dictation_cancel\ttrace-b");  // another dictation: the request stays
  // Lets the overtaken "busy" go without checking its output; the waiting request is then taken up
  // as the second examination.
  settle(1, false);
  const std::vector<std::string> kept = settle(2, true);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept[0].find("\twaiting\t"), std::string::npos);

  core->dispatcher.dispatch("probe_input_target\tbusy2\t3");
  ASSERT_TRUE(probe->wait_examined(3));
  core->dispatcher.dispatch("probe_input_target\twaiting2\t4");
  core->dispatcher.dispatch("dictation_cancel\ttrace-a");
  EXPECT_TRUE(settle(3, false).empty());
  // A spare permit: a dropped request that was probed after all would not hang, yet the count
  // below would show 4.
  probe->permit(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(probe->examined().size(), 3u) << "the pending request was dropped, not probed";
}

TEST(CommandReader, SplitsTrimsAndRunsEachLine_ReportingCommandsThatThrow) {
  std::vector<std::string> commands;
  std::vector<std::string> diagnostics;
  CommandReader reader(
      [&](std::string_view line) {
        // Logged before the throws, so the list shows that the throwing commands were run and that
        // later lines still followed.
        commands.emplace_back(line);
        if (line == "throw std") throw std::runtime_error("bad payload");
        if (line == "throw other") throw 1;
      },
      [&](std::string_view line) { diagnostics.emplace_back(line); }, 64);
  reader.feed("  capture_on\r");
  // Completes the line begun in the previous feed, CR and LF arriving apart; the blank line after
  // it runs nothing.
  reader.feed("\n\r\nthrow std\nthrow other\n");
  // Built in place: GCC 12 at -O1 takes the temporary of `std::string(100, 'x') + "..."` for a
  // write past a short string (-Warray-bounds) once this file's other tests inline differently.
  std::string overlong(100, 'x');
  overlong += "\nafter long\n";
  // The 100-character line exceeds the limit and is dropped up to its LF, and the next line runs
  // as usual.
  reader.feed(overlong);
  reader.feed("last without LF");
  // The last line has no LF, so finish is what runs it.
  reader.finish();
  EXPECT_EQ(commands, (std::vector<std::string>{"capture_on", "throw std", "throw other", "after long",
                                                "last without LF"}));
  EXPECT_EQ(diagnostics,
            (std::vector<std::string>{"helper_command_failed:bad payload", "helper_command_failed:unknown"}));
}

// velmora waits for the answer to each paste, so an over-long one must still
// get one: the reader runs it as a paste without an id.
TEST(CommandReader, OverlongPasteIsAnsweredAsMalformed_OtherOverlongLinesAreDropped) {
  std::vector<std::string> answers;
  CommandReader reader(
      [&](std::string_view line) {
        // The real parser decides here what counts as a malformed paste; the handler plays the
        // part of the dispatcher's answer.
        if (velmora::helper_line::parse_command(line).kind == velmora::helper_line::CommandKind::paste_malformed) {
          answers.push_back("insert_result\t0");
        } else {
          answers.emplace_back(line);
        }
      },
      [](std::string_view) {}, 64);
  reader.feed("paste\t12\t" + std::string(100, 'Q') + "\n");
  // Too long only across two feeds: the 40 characters here stay under 64, and the next 60 bring
  // the line to 100. The space in front does not stop it from being recognised as a paste.
  reader.feed(" paste\t13\t" + std::string(30, 'Q'));
  reader.feed(std::string(60, 'Q') + "\n");
  reader.feed("shortcuts\t" + std::string(100, 'e') + "\ncapture_on\n");
  reader.feed("paste\t14\t" + std::string(100, 'Q'));
  // Cut off without an LF, the overlong paste is answered when the input finishes.
  reader.finish();
  EXPECT_EQ(answers, (std::vector<std::string>{"insert_result\t0", "insert_result\t0", "capture_on",
                                               "insert_result\t0"}));
}

}  // namespace
}  // namespace travik
