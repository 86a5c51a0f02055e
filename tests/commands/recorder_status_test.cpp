// emit_recorder_status: which changes go through, what they announce, and the
// posted visibility step that acts only while its status is still current.

#include "dictation_fixture.h"

namespace velmora::commands::testing {
namespace {

using RecorderStatusTest = DictationTest;

// A change that names another trace than the session's is refused as a whole: the call returns
// false, sends no event, posts no step and leaves the status, the active flag and the context text
// as they were.
TEST_F(RecorderStatusTest, ForeignTraceIsRefused_WithoutEventOrChange) {
  recorder_page_ready();
  const std::string trace = start();
  control->set_dictation_context("context");
  // Runs what the start posted, so that the zero counted after the refusal cannot be spoiled by
  // older steps.
  shell.run_pending();
  const auto before = shell.emitted().size();

  // The three flags are, in order, show on ready, notify the recorder and hide on idle. The
  // optional last argument names the trace the change belongs to.
  EXPECT_FALSE(control->emit_recorder_status(RecorderStatus::ready, true, true, true, std::string("recording-old")));
  EXPECT_EQ(shell.emitted().size(), before);
  EXPECT_EQ(shell.run_pending(), 0) << "no visibility step is posted";
  EXPECT_EQ(session([](DictationSession& s) { return s.status; }), RecorderStatus::recording);
  EXPECT_TRUE(session([](DictationSession& s) { return s.active; }));
  EXPECT_EQ(session([](DictationSession& s) { return s.context_text; }), "context");
  (void)trace;
}

// Ready for the running trace also closes the session: the active flag drops and the context text
// is emptied. Both windows get the same payload during the call itself, since no pending step is
// run before the checks.
TEST_F(RecorderStatusTest, NamedTraceEndsTheRecording_AndAnnouncesToMainAndRecorder) {
  recorder_page_ready();
  const std::string trace = start();
  control->set_dictation_context("context");
  EXPECT_TRUE(control->emit_recorder_status(RecorderStatus::ready, true, true, true, trace));
  const std::string payload = "{\"status\":\"ready\",\"traceId\":\"" + trace + "\"}";
  EXPECT_EQ(events_to("main").back(), "recorder:status " + payload);
  EXPECT_EQ(events_to("recorder").back(), "recorder:status " + payload);
  EXPECT_FALSE(session([](DictationSession& s) { return s.active; }));
  EXPECT_EQ(session([](DictationSession& s) { return s.context_text; }), "");
}

TEST_F(RecorderStatusTest, WithoutNotifyRecorder_OnlyMainHearsIt) {
  recorder_page_ready();
  const std::string trace = start();
  const auto recorder_events = shell.emitted_to("recorder").size();
  EXPECT_TRUE(control->emit_recorder_status(RecorderStatus::ready, true, false, true, trace));
  EXPECT_EQ(shell.emitted_to("recorder").size(), recorder_events);
}

// The stop request is set anew for each row, because ready has already cleared it by the time idle
// and recording are tried; without that, those rows would pass with nothing to clear. The changes
// name no trace and still go through.
TEST_F(RecorderStatusTest, ProcessingKeepsStopRequested_EveryOtherStatusClearsIt) {
  struct Case {
    RecorderStatus status;
    bool keeps;
  };
  for (const Case c : {Case{RecorderStatus::processing, true}, Case{RecorderStatus::ready, false},
                       Case{RecorderStatus::idle, false}, Case{RecorderStatus::recording, false}}) {
    SCOPED_TRACE(std::string(records::wire_name(c.status)));
    control->with_session([](DictationSession& s) { s.stop_requested = true; });
    EXPECT_TRUE(control->emit_recorder_status(c.status, true, true, true));
    EXPECT_EQ(session([](DictationSession& s) { return s.stop_requested; }), c.keeps);
  }
}

// After a helper cancel, an idle that does not hide is the one change accepted; ready, processing,
// recording and an idle that hides are dropped, whether or not the row names the trace. The
// accepted row stands last, so the four refused ones meet the session as the cancel left it.
TEST_F(RecorderStatusTest, HelperCancelledTrace_OnlyTheCancelsOwnIdleGoesThrough) {
  recorder_page_ready();
  const std::string trace = start();
  control->with_session([](DictationSession& s) { (void)end_session_for_helper_cancel(s); });
  struct Case {
    RecorderStatus status;
    bool hide_on_idle;
    bool named;
    bool applied;
  };
  const Case cases[] = {
      {RecorderStatus::ready, true, true, false},      {RecorderStatus::processing, true, false, false},
      {RecorderStatus::idle, true, true, false},       {RecorderStatus::recording, false, false, false},
      {RecorderStatus::idle, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(records::wire_name(c.status)) + (c.hide_on_idle ? " hide" : " keep"));
    const auto before = shell.emitted().size();
    const auto named = c.named ? std::optional<std::string>(trace) : std::nullopt;
    EXPECT_EQ(control->emit_recorder_status(c.status, true, true, c.hide_on_idle, named), c.applied);
    EXPECT_EQ(shell.emitted().size() > before, c.applied);
  }
}

// An outdated step is not taken off the queue: both run, hence the 2 from run_pending. The ready
// step finds idle as the status and neither hides the overlay nor writes to the helper.
TEST_F(RecorderStatusTest, TwoQuickChanges_OnlyTheNewerPostedStepActs) {
  recorder_page_ready();
  start_shown();
  ASSERT_TRUE(recorder_shown());
  // ready with showOnReady false would hide; idle without hideOnIdle leaves it.
  EXPECT_TRUE(control->emit_recorder_status(RecorderStatus::ready, false, true, true));
  EXPECT_TRUE(control->emit_recorder_status(RecorderStatus::idle, true, true, false));
  helper.clear();
  EXPECT_EQ(shell.run_pending(), 2);
  EXPECT_TRUE(recorder_shown()) << "the outdated ready step did not hide the overlay";
  EXPECT_EQ(helper.lines(), (std::vector<std::string>{"recorder_active\t1"})) << "only the current step syncs";
}

TEST_F(RecorderStatusTest, PostedStep_DecidesTheOverlayByStatus) {
  struct Case {
    const char* name;
    RecorderStatus status;
    bool show_on_ready;
    bool hide_on_idle;
    bool shown_before;
    bool shown_after;
  };
  const Case cases[] = {
      {"idle hides", RecorderStatus::idle, true, true, true, false},
      {"idle kept", RecorderStatus::idle, true, false, true, true},
      {"ready shows", RecorderStatus::ready, true, true, false, true},
      {"ready hides", RecorderStatus::ready, false, true, true, false},
      {"processing leaves it", RecorderStatus::processing, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.shown_before) {
      ASSERT_TRUE(control->present_recorder_window().has_value());
    } else {
      ASSERT_TRUE(control->hide_recorder_window().has_value());
    }
    // Finishes the window work before the helper's lines are cleared, so what is compared below
    // comes from the status step alone.
    shell.run_pending();
    helper.clear();
    EXPECT_TRUE(control->emit_recorder_status(c.status, c.show_on_ready, true, c.hide_on_idle));
    EXPECT_EQ(recorder_shown(), c.shown_before) << "nothing changes before the main thread runs";
    shell.run_pending();
    EXPECT_EQ(recorder_shown(), c.shown_after);
    // The helper is told the resulting state once per step, also when the overlay did not change:
    // the "idle kept" row still writes 1 and "processing leaves it" still writes 0.
    EXPECT_EQ(helper.lines(), (std::vector<std::string>{c.shown_after ? "recorder_active\t1" : "recorder_active\t0"}));
  }
}

// A frame report sets the flag through a posted step, and just for the session's own trace; an
// empty or older trace leaves it unset.
TEST_F(RecorderStatusTest, FreshFrame_PresentsOnlyForTheCurrentVisibleTrace) {
  recorder_page_ready();
  const std::string trace = start();
  for (const std::string other : {"", "recording-old"}) {
    control->mark_recorder_ready("recorder", other);
    shell.run_pending();
    EXPECT_FALSE(session([](DictationSession& s) { return s.fresh_frame_presented; })) << other;
  }
  control->mark_recorder_ready("recorder", trace);
  EXPECT_FALSE(session([](DictationSession& s) { return s.fresh_frame_presented; })) << "posted, not run";
  shell.run_pending();
  EXPECT_TRUE(session([](DictationSession& s) { return s.fresh_frame_presented; }));

  // The trace is still the current one here, so the hidden window is the sole reason the report
  // shows nothing.
  ASSERT_TRUE(control->hide_recorder_window().has_value());
  control->mark_recorder_ready("recorder", trace);
  shell.run_pending();
  EXPECT_FALSE(recorder_shown()) << "a hidden overlay is not brought back by a late frame";
}

// The overlay's window work is the windows module's: a control built
// without it answers each overlay call with an error it logs, and never
// shows or hides the window by itself.
TEST_F(RecorderStatusTest, WithoutTheWindowsWork_EachOverlayCallFails_AndTheWindowIsUntouched) {
  core_test::LogCapture log;
  DictationControl unwired(shell, timers, DictationNeighbours{});
  struct Case {
    const char* neighbour;
    std::function<Result<void>()> call;
  };
  const Case cases[] = {
      {"place_recorder_window", [&] { return unwired.present_recorder_window(); }},
      {"hide_recorder_window", [&] { return unwired.hide_recorder_window(); }},
      {"schedule_recorder_hide", [&] { return unwired.schedule_recorder_hide("recording-1"); }},
  };
  // Both window states are tried, because a call that wrongly hid the window would go unnoticed
  // with it hidden, and one that showed it would go unnoticed with it shown.
  for (bool shown : {false, true}) {
    (void)(shown ? shell.show("recorder") : shell.hide("recorder"));
    shell.run_pending();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.neighbour) + (shown ? " shown" : " hidden"));
      auto answered = c.call();
      ASSERT_FALSE(answered.has_value());
      EXPECT_EQ(answered.error().code, ErrorCode::internal);
      EXPECT_EQ(answered.error().message, "dictation control has no window work for " + std::string(c.neighbour));
      EXPECT_EQ(shell.run_pending(), 0) << "nothing is posted";
      EXPECT_EQ(recorder_shown(), shown);
    }
  }
  // Three calls run in each of two window states, so the message for placing the window is logged
  // twice.
  EXPECT_EQ(log.count("dictation control has no window work for place_recorder_window"), 2);
}

// The first call ends the running recording and logs it; the second finds none running and stays
// silent, hence one line from two calls.
TEST_F(RecorderStatusTest, ClearActiveRecordingFlag_LogsOnlyWhenARecordingRan) {
  core_test::LogCapture log;
  start();
  control->clear_active_recording_flag("realtime-v2-failed");
  control->clear_active_recording_flag("realtime-v2-failed");
  EXPECT_EQ(log.count("[dictation][session:end] mode=dictate reason=realtime-v2-failed"), 1);
  EXPECT_FALSE(session([](DictationSession& s) { return s.active || s.stop_requested; }));
}

}  // namespace
}  // namespace velmora::commands::testing
