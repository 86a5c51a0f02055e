// The session lock rule and racing callers: no lock is held while the
// program emits, posts, changes a window, writes to the helper or calls a
// neighbour; starts, stops, cancels and triggers from several threads settle
// into a consistent session.

#include "completion_fixture.h"

#include "common/json/record.h"

#include <atomic>
#include <thread>

namespace velmora::commands::testing {
namespace {

using LockRule = CompletionTest;

// The collapse of a stale display announces idle for the dictation it
// collapsed only. A start that begins a new dictation between the collapse's
// decision and its announcement (here, as the dismiss goes out) keeps its own
// status: announced idle while still active, it could never be stopped.
TEST_F(LockRule, AStartBetweenAStaleCollapseAndItsIdleKeepsItsStatus) {
  recorder_page_ready();
  const std::string stale = start();
  // Only the active flag is cleared. The display keeps what start() put there, which is what makes
  // it stale for the stop below.
  control->with_session([](DictationSession& s) { s.active = false; });
  std::string started;
  // The hook runs on this thread just before the next emit_to goes through, so the interleaving is
  // the same on every run. It is cleared before it is called, so emits made by the nested start do
  // not run it again. It also takes the session lock, so it relies on emit_to being called without
  // that lock.
  probing_shell.once_before("emit_to", [&] {
    EXPECT_EQ(control->start_dictation({}), std::nullopt);
    started = session([](DictationSession& s) { return s.trace_id; });
  });
  control->stop_active_dictation();  // finds the display stale
  shell.run_pending();
  // An empty id would mean that the hook never ran and the checks below had tested nothing.
  ASSERT_FALSE(started.empty());
  ASSERT_NE(started, stale);
  control->with_session([&](DictationSession& s) {
    EXPECT_EQ(s.trace_id, started);
    EXPECT_TRUE(s.active);
    EXPECT_TRUE(in_progress(s.status)) << static_cast<int>(s.status);
  });
  // A second stop proves that the new dictation can still be stopped, since it has to reach
  // processing.
  control->stop_active_dictation();
  control->with_session([](DictationSession& s) { EXPECT_EQ(s.status, RecorderStatus::processing); });
}

TEST_F(LockRule, NoCallOutwardIsMadeWithTheSessionLockHeld) {
  // From here each probed call starts a thread that takes and releases the session lock. If that
  // thread has not finished within five seconds, the call is recorded by name.
  probe.start([this] { control->with_session([](DictationSession&) {}); });
  control->release_held_app_notices();
  recorder_page_ready();
  control->emit_app_notice("notice");
  StartInputs inputs;
  inputs.mode = AssistantMode::ask;
  EXPECT_EQ(control->handle_dictation_toggle(inputs), std::nullopt);
  shell.run_pending();
  const std::string trace = session([](DictationSession& s) { return s.trace_id; });
  control->mark_recorder_ready("recorder", trace);
  shell.run_pending();
  control->update_transcript("partial");
  control->handle_dictation_toggle({});  // stop
  control->mark_input_stopped(trace);
  EXPECT_EQ(control->finish_dictation_session(trace, false), std::nullopt);
  shell.run_pending();
  control->handle_hotkey_trigger(AssistantMode::dictate, {});
  control->cancel_dictation_from_helper();
  shell.run_pending();
  // The clock passes the hide delay, so that calls made from a timer callback are probed as well.
  timers.advance(kCancelFeedbackHide);
  shell.run_pending();
  // Inactive but still recording is the stale display state, forced here so that the next toggle
  // collapses it and does not start a dictation.
  control->with_session([](DictationSession& s) {
    s.active = false;
    s.status = RecorderStatus::recording;
  });
  control->handle_dictation_toggle({});  // collapse
  control->cancel_dictation_session(std::nullopt);
  // Capture is turned on twice because it is ended in two ways, first by the blur and then by the
  // watchdog running out.
  EXPECT_EQ(control->set_hotkey_capture_mode("settings", true), std::nullopt);
  control->release_capture_on_blur("settings", kReleaseOwnerUnavailable);
  EXPECT_EQ(control->set_hotkey_capture_mode("settings", true), std::nullopt);
  timers.advance(kCaptureWatchdog);
  EXPECT_TRUE(control->set_onboarding_active(true).has_value());
  control->set_active_mode(AssistantMode::translate);
  logged_in = false;
  control->toggle_dictation_from_tray();
  EXPECT_TRUE(control->clear_ask_result().has_value());
  EXPECT_TRUE(control->write_clipboard_text("text").has_value());
  shell.run_pending();
  // Stopping waits for attempts that timed out, because they still use the control and must end
  // before the fixture goes away.
  probe.stop();
  EXPECT_EQ(probe.violations(), std::vector<std::string>{});
  EXPECT_GT(shell.emitted().size(), 10u) << "the scenario reached the outward calls";
}

TEST_F(LockRule, TheEndOfADictation_MakesNoCallOutwardWithTheSessionLockHeld) {
  probe.start([this] { control->with_session([](DictationSession&) {}); });
  using Kind = mirelle::PasteDeliveryKind;
  int index = 0;
  // Each delivery route, the superseded insertion, and the failure with a
  // destination.
  for (const auto& kind : {Kind::inserted, Kind::not_dispatched, Kind::unverified}) {
    const std::string trace = started_and_stopped();
    locked([&] { delivery = {kind, "target_missing"}; });
    auto input = completion(trace);
    input.session_id = "sess-l" + std::to_string(++index);
    ASSERT_TRUE(complete(input).has_value());
  }
  // With auto paste off the completion takes the copy route and adds nothing to the insertion
  // count checked at the end.
  change_settings([](records::DictationSettings& s) { s.auto_paste = false; });
  auto copied = completion(started_and_stopped());
  copied.session_id = "sess-copy";
  ASSERT_TRUE(complete(copied).has_value());
  change_settings([](records::DictationSettings& s) { s.auto_paste = true; });
  // The toggle runs in the middle of the insertion and starts a newer dictation, so the insertion
  // returns to a session that is no longer its own.
  locked([&] { during_insertion = [this] { (void)control->handle_dictation_toggle({}); }; });
  auto superseded = completion(started_and_stopped());
  superseded.session_id = "sess-superseded";
  ASSERT_TRUE(complete(superseded).has_value());
  // The hook is removed so that later work cannot start another dictation through it.
  locked([&] { during_insertion = nullptr; });
  shell.run_pending();
  // This ends the dictation that the hook started, so the failure below gets a fresh one of its
  // own.
  control->cancel_dictation_session(std::nullopt);
  records::RealtimeFailureInput failed;
  failed.transcript = "打开";
  failed.code = "SERVICE_FAILED";
  failed.message = "失败";
  failed.session_id = "sess-failed";
  failed.trace_id = started_and_stopped();
  failed.recorder_feedback = records::RecorderFailurePresentation{"info", "请登录", 2000, true, "update"};
  ASSERT_TRUE(control->record_dictation_failure(*app_state, failed).has_value());
  // No time passes here; the step is for timers that are due at once.
  timers.advance(std::chrono::milliseconds(0));
  shell.run_pending();
  probe.stop();
  EXPECT_EQ(probe.violations(), std::vector<std::string>{});
  // Three insertions come from the loop and one from the superseded completion. The copy and the
  // failure add none.
  EXPECT_EQ(locked([&] { return insertions.size(); }), 4u) << "the scenario reached the insertions";
}

TEST_F(LockRule, TheProbeSeesACallMadeUnderTheLock) {
  probe.start([this] { control->with_session([](DictationSession&) {}); });
  // The probe is called directly while this thread holds the lock, so its attempt cannot finish
  // and times out after five seconds. Once the lambda returns the lock is free, and the "outside"
  // check passes. This shows that an empty violation list in the tests above means something.
  control->with_session([this](DictationSession&) { probe.check("inside"); });
  probe.check("outside");
  probe.stop();
  EXPECT_EQ(probe.violations(), std::vector<std::string>{"inside"});
}

TEST_F(LockRule, RacingStartsStopsCancelsAndTriggers_SettleConsistently) {
  // The probe is not started in this test, so its check returns at once and does not slow the
  // racing calls.
  recorder_page_ready();
  // The threads spin on this flag until all of them exist. Without it the first could finish its
  // 200 steps before the last was created.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  const auto run = [&](std::function<void(int)> step) {
    // The step is captured by value because the parameter is gone once run returns, while the flag
    // outlives the threads and can be shared by reference.
    threads.emplace_back([&go, step] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) step(i);
    });
  };
  run([this](int) { (void)control->handle_dictation_toggle({}); });
  run([this](int) { control->handle_hotkey_trigger(AssistantMode::dictate, {}); });
  run([this](int) { control->stop_active_dictation(); });
  run([this](int i) {
    if (i % 3 == 0) control->cancel_dictation_from_helper();
    if (i % 3 == 1) control->cancel_dictation_session(std::nullopt);
    // The trace is read under the lock but used after its release, so it may already be out of
    // date. That is one of the races wanted here.
    if (i % 3 == 2) control->mark_input_stopped(session([](DictationSession& s) { return s.trace_id; }));
  });
  // This thread drains the queue while the others fill it. Capture goes on at steps 0 and 100 and
  // off at 50 and 150, so its last request turns it off.
  run([this](int i) { shell.run_pending(); if (i % 50 == 0) (void)control->set_hotkey_capture_mode("main", i % 100 == 0); });
  go = true;
  for (auto& thread : threads) thread.join();
  // Draining after the join leaves no thread to add more work. The minute then lets remaining
  // timers fire, and the second drain runs whatever they posted.
  shell.run_pending();
  timers.advance(std::chrono::minutes(1));
  shell.run_pending();

  // Whatever the interleaving: an active recording is in progress or stopped
  // by its own request, and every trace the recorder saw started once.
  control->with_session([](DictationSession& s) {
    if (s.active) {
      EXPECT_TRUE(in_progress(s.status) || s.status == RecorderStatus::processing);
    }
    // This is checked outside the active branch, so a stop request left on an inactive session
    // with any other status fails too.
    if (s.stop_requested) {
      EXPECT_EQ(s.status, RecorderStatus::processing);
    }
  });
  std::set<std::string> started;
  for (const auto& event : shell.emitted_to("recorder")) {
    if (event.event != "recorder:start") continue;
    auto trigger = json::from_text<records::HotkeyTrigger>(event.payload_json);
    ASSERT_TRUE(trigger.has_value());
    // insert reports false for a trace already in the set, so a dictation announced to the
    // recorder twice fails here.
    EXPECT_TRUE(started.insert(trigger.value().trace_id).second);
  }
  // Without at least one start the loop above would pass without checking anything.
  EXPECT_FALSE(started.empty());
}

}  // namespace
}  // namespace velmora::commands::testing
