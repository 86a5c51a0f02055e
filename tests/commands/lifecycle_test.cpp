// The lifecycle commands: the toggle decision, the start with its sign-in
// gate, target and scene, stop, stale-display collapse, cancel, finish,
// input stopped, the tray toggles and the deferred start.

#include "dictation_fixture.h"

#include "common/json/record.h"

namespace velmora::commands::testing {
namespace {

using Lifecycle = DictationTest;

// Counts whole lines, so the command, the tab and the trace must all match; a stop for another
// trace is not counted.
long count_line(FakeHelper& helper, const std::string& line) {
  const auto lines = helper.lines();
  return std::count(lines.begin(), lines.end(), line);
}

// Reads the status inside with_session, which gives access to the shared record, and returns its
// wire name, so a failed comparison prints a word instead of a number.
std::string status_of(DictationControl& control) {
  return std::string(records::wire_name(control.with_session([](DictationSession& s) { return s.status; })));
}

// An active dictation is stopped, unless it is already processing, when the toggle is ignored.
// Without an active one, a status of recording or connecting is a leftover display and is only
// collapsed; with the remaining statuses a new dictation starts. So the same status "recording"
// gives "stopped" or "collapsed" depending on the flag.
TEST_F(Lifecycle, ToggleDecision_ByActiveAndStatus) {
  struct Case {
    bool active;
    RecorderStatus status;
    const char* outcome;  // what the toggle did
  };
  const Case cases[] = {
      {true, RecorderStatus::processing, "ignored"}, {true, RecorderStatus::recording, "stopped"},
      {true, RecorderStatus::connecting, "stopped"}, {false, RecorderStatus::recording, "collapsed"},
      {false, RecorderStatus::connecting, "collapsed"}, {false, RecorderStatus::idle, "started"},
      {false, RecorderStatus::processing, "started"}, {false, RecorderStatus::ready, "started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.active ? "active " : "inactive ") + std::string(records::wire_name(c.status)));
    core_test::LogCapture log;
    control->with_session([&](DictationSession& s) {
      // Sets up the record for a known trace first; the flag and the status are then overwritten,
      // because some rows pair them in ways a normal start does not.
      begin_dictation_session(s, "recording-old");
      s.active = c.active;
      s.status = c.status;
    });
    recorder_page_ready();
    shell.run_pending();
    helper.clear();
    // Taken after the page is ready and the queue has run, so events from the preparation are not
    // counted as the toggle's own.
    const auto before = shell.emitted_to("recorder").size();
    EXPECT_EQ(control->handle_dictation_toggle({}), std::nullopt);
    const auto recorder = event_names_to("recorder");
    // Keeps only the events sent since the count above, as the recorder's list goes on growing
    // from case to case.
    const std::vector<std::string> sent(recorder.begin() + static_cast<long>(before), recorder.end());
    const std::string outcome = c.outcome;
    if (outcome == "ignored") {
      EXPECT_TRUE(log.has("[dictation][toggle] ignored while previous result is processing"));
      EXPECT_TRUE(sent.empty());
      EXPECT_TRUE(helper.lines().empty());
    } else if (outcome == "stopped") {
      EXPECT_EQ(sent, (std::vector<std::string>{"recorder:status", "recorder:stop"}));
      EXPECT_EQ(helper.lines(), (std::vector<std::string>{"dictation_stop\trecording-old"}));
      EXPECT_EQ(status_of(*control), "processing");
    } else if (outcome == "collapsed") {
      EXPECT_EQ(sent, (std::vector<std::string>{"recorder:dismiss", "recorder:status"}));
      // The dismissal names the old trace, so the page can tell which display is meant.
      EXPECT_EQ(events_to("recorder")[before], "recorder:dismiss \"recording-old\"");
      EXPECT_TRUE(log.has("[dictation][recovery] stale active display collapsed source=hotkey-toggle status=" +
                          std::string(status_log_name(c.status)) + " traceId=recording-old"));
      EXPECT_EQ(status_of(*control), "idle");
    } else {
      EXPECT_EQ(sent, (std::vector<std::string>{"recorder:status", "recorder:start"}));
      EXPECT_EQ(status_of(*control), "recording");
      // A start must bring a trace of its own, or late events of the old dictation would be taken
      // for the new one.
      EXPECT_NE(session([](DictationSession& s) { return s.trace_id; }), "recording-old");
    }
  }
}

// The active flag is left unset while the status says recording, so the first toggle only clears
// the leftover display and the user needs a second one to start.
TEST_F(Lifecycle, StaleDisplay_CollapsesFirst_ThenTheNextToggleStarts) {
  recorder_page_ready();
  control->with_session([](DictationSession& s) {
    s.trace_id = "recording-stale";
    s.status = RecorderStatus::recording;
  });
  EXPECT_EQ(control->handle_dictation_toggle({}), std::nullopt);
  EXPECT_EQ(status_of(*control), "idle");
  EXPECT_EQ(control->handle_dictation_toggle({}), std::nullopt);
  EXPECT_EQ(status_of(*control), "recording");
}

// The helper is told of the start before anything else is sent to it. The main window gets the
// mode and then the status, and the recorder's last event is the start itself, with the trace,
// source, key time and scene.
TEST_F(Lifecycle, Start_AnnouncesInOrder_WithTraceTargetAndScene) {
  core_test::LogCapture log;
  recorder_page_ready();
  StartInputs inputs;
  inputs.mode = AssistantMode::translate;
  inputs.source = RecorderStartSource::hotkey;
  // 230 ms before the fixture's clock; the log line at the end must show the same 230 as the time
  // from trigger to target.
  inputs.trigger_time_ms = now_ms - 230;
  EXPECT_EQ(control->start_dictation(inputs), std::nullopt);
  const std::string trace = session([](DictationSession& s) { return s.trace_id; });
  EXPECT_EQ(trace, "recording-00000000-0000-4000-8000-100000000001");
  EXPECT_EQ(helper.lines().front(), "dictation_start\t" + trace);
  shell.run_pending();
  // The page reports itself ready for this very trace. The queue runs before and after, and the
  // window is expected to be visible only at the end.
  control->mark_recorder_ready("recorder", trace);
  shell.run_pending();
  EXPECT_TRUE(recorder_shown());
  EXPECT_EQ(events_to("main"),
            (std::vector<std::string>{"recorder:mode \"translate\"",
                                      "recorder:status {\"status\":\"recording\",\"traceId\":\"" + trace + "\"}"}));
  // Built as a record and turned into text by the same JSON code, so the comparison covers the
  // values and does not repeat the key order by hand.
  records::HotkeyTrigger expected{AssistantMode::translate, false, trace, RecorderStartSource::hotkey, now_ms - 230,
                                records::TargetApp{"notepad", foreground}};
  EXPECT_EQ(events_to("recorder").back(), "recorder:start " + json::to_text(expected));
  EXPECT_EQ(session([](DictationSession& s) { return s.target_app_id; }), foreground);
  EXPECT_EQ(session([](DictationSession& s) { return s.dictation_mode; }), AssistantMode::translate);
  EXPECT_EQ(control->recorder_mode(), AssistantMode::translate);
  EXPECT_TRUE(log.has("[timing][target] phase=captured traceId=" + trace +
                      " mode=translate source=foreground-process triggerToTargetMs=230 startPathMs="));
}

// A non-empty report from the helper goes before the foreground program, and the last external
// program stands in when the foreground cannot be read. The target keeps the identifier as given,
// outer spaces included. The scene name is cut from the trimmed path without its final extension,
// so "Code.Insiders.exe" gives "Code.Insiders" and ".hidden" stays whole. The app's own window and
// a path without a file name give no scene.
TEST_F(Lifecycle, Start_SceneAndTarget_ByFrontmostIdentifier) {
  struct Case {
    const char* name;
    std::string foreground;
    std::optional<std::string> reported;
    std::string target;
    std::optional<std::string> app_name;
  };
  const Case cases[] = {
      {"own window", "com.velmora", std::nullopt, "com.velmora", std::nullopt},
      {"unreadable foreground", "", std::nullopt, "word.exe", std::nullopt},
      {"reported by the helper", "notepad.exe", "  C:\\Apps\\Code.Insiders.exe ", "  C:\\Apps\\Code.Insiders.exe ",
       "Code.Insiders"},
      {"empty report: probe", "slack.exe", "", "slack.exe", "slack"},
      {"dot-file", "C:\\x\\.hidden", std::nullopt, "C:\\x\\.hidden", ".hidden"},
      {"no extension", "/usr/bin/gedit", std::nullopt, "/usr/bin/gedit", "gedit"},
      {"trailing separator", "C:\\dir\\", std::nullopt, "C:\\dir\\", std::nullopt},
  };
  recorder_page_ready();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control->with_session([](DictationSession& s) {
      // Put back for each case, because a start also records the program it finds; only then is
      // "word.exe" the known fallback for the unreadable foreground.
      s.last_external_app_id = "word.exe";
      s.active = false;
      s.status = RecorderStatus::idle;
    });
    foreground = c.foreground;
    StartInputs inputs;
    inputs.reported_target = c.reported;
    EXPECT_EQ(control->start_dictation(inputs), std::nullopt);
    auto start = shell.emitted_to("recorder").back();
    ASSERT_EQ(start.event, "recorder:start");
    auto trigger = json::from_text<records::HotkeyTrigger>(start.payload_json);
    ASSERT_TRUE(trigger.has_value());
    // Checked before the name is read, since the own window, the unreadable foreground and the
    // trailing separator have no scene to read from.
    EXPECT_EQ(trigger.value().scene.has_value(), c.app_name.has_value());
    if (c.app_name) {
      EXPECT_EQ(trigger.value().scene->app_name, *c.app_name);
    }
    EXPECT_EQ(session([](DictationSession& s) { return s.target_app_id; }), c.target);
  }
  // The last case's path has been remembered although it gave no scene name.
  EXPECT_EQ(session([](DictationSession& s) { return s.last_external_app_id; }), "C:\\dir\\");
}

TEST_F(Lifecycle, FutureTriggerTime_GivesZeroTriggerToTarget) {
  core_test::LogCapture log;
  StartInputs inputs;
  // The key time lies 5 s ahead of the clock, as can happen when the clock is set back. The
  // difference is held at 0 instead of going negative or wrapping round.
  inputs.trigger_time_ms = now_ms + 5'000;
  EXPECT_EQ(control->start_dictation(inputs), std::nullopt);
  EXPECT_TRUE(log.has("triggerToTargetMs=0 "));
}

// A start needs both the login flag and a verified session: restoring and pending are refused even
// with the flag set. Onboarding passes the gate without either. A refusal shows the prompt for the
// active mode and returns no error, since the user has already been told.
TEST_F(Lifecycle, SignInGate_PromptsInsteadOfStarting) {
  struct Case {
    bool logged_in;
    state::LoginSessionStatus status;
    bool onboarding;
    bool starts;
  };
  using S = state::LoginSessionStatus;
  const Case cases[] = {
      {true, S::verified, false, true},   {false, S::verified, false, false}, {true, S::restoring, false, false},
      {true, S::pending, false, false},   {false, S::signed_out, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.logged_in << " " << static_cast<int>(c.status) << " " << c.onboarding);
    logged_in = c.logged_in;
    session_status = c.status;
    login_prompts.clear();
    control->with_session([&](DictationSession& s) {
      s.active = false;
      s.status = RecorderStatus::idle;
      // Each case begins without a trace or an active dictation, so the flag read afterwards shows
      // this toggle's decision alone.
      s.trace_id.clear();
      s.onboarding_active = c.onboarding;
      s.active_mode = AssistantMode::translate;
    });
    EXPECT_EQ(control->handle_dictation_toggle({}), std::nullopt) << "a refused start is no error";
    EXPECT_EQ(session([](DictationSession& s) { return s.active; }), c.starts);
    EXPECT_EQ(login_prompts, c.starts ? std::vector<AssistantMode>{} : std::vector{AssistantMode::translate});
  }
}

// An old answer must not stay on screen while a new question is spoken, so the stored result is
// emptied, its window hidden and a null result broadcast.
TEST_F(Lifecycle, AskStart_EmptiesTheAnswerAndTellsEveryWindow) {
  control->with_session([](DictationSession& s) { s.ask_result = records::AskAnswer{"q", "a", "t"}; });
  ASSERT_TRUE(shell.show("ask-result").has_value());
  StartInputs inputs;
  inputs.mode = AssistantMode::ask;
  EXPECT_EQ(control->start_dictation(inputs), std::nullopt);
  EXPECT_EQ(control->get_ask_result(), std::nullopt);
  EXPECT_FALSE(shell.window("ask-result")->visible);
  EXPECT_EQ(broadcasts(), (std::vector<std::string>{"ask:result null"}));
}

// The helper and the session are already started when the missing window is found, so the start
// has to be undone: the helper gets a cancel for the same trace and the status returns to idle. If
// the session stayed active, the next toggle would try to stop it.
TEST_F(Lifecycle, OverlayMissing_CancelsTheStart_SoTheNextToggleStartsAgain) {
  ASSERT_TRUE(shell.close("recorder").has_value());
  EXPECT_EQ(control->handle_dictation_toggle({}), std::string(kRecorderMissing));
  // The trace is still readable after the cancel, which allows the helper's start and cancel to be
  // matched.
  const std::string trace = session([](DictationSession& s) { return s.trace_id; });
  EXPECT_EQ(helper.lines(), (std::vector<std::string>{"dictation_start\t" + trace, "dictation_cancel\t" + trace}));
  EXPECT_EQ(events_to("main"),
            (std::vector<std::string>{"recorder:status {\"status\":\"idle\",\"traceId\":\"" + trace + "\"}"}));
  EXPECT_FALSE(session([](DictationSession& s) { return s.active; }));

  add_window("recorder");
  EXPECT_EQ(control->handle_dictation_toggle({}), std::nullopt);
  EXPECT_EQ(status_of(*control), "recording");
}

// The helper's focus support is not needed for recording: its error is logged and not returned,
// and the status still becomes recording.
TEST_F(Lifecycle, HelperStartError_IsLoggedAndTheStartGoesOn) {
  core_test::LogCapture log;
  helper.fail("dictation_start", "pipe closed");
  EXPECT_EQ(control->handle_dictation_toggle({}), std::nullopt);
  EXPECT_EQ(status_of(*control), "recording");
  EXPECT_TRUE(log.has("[text-input][focus] start unavailable traceId="));
  EXPECT_TRUE(log.has(" error=pipe closed"));
}

// With no helper registered its steps are passed over, and the status changes are the same as with
// one.
TEST_F(Lifecycle, NoHelperRegistered_StartsAndStopsWithoutLines) {
  helper_registered = false;
  start();
  control->stop_active_dictation();
  EXPECT_EQ(status_of(*control), "processing");
  EXPECT_TRUE(helper.lines().empty());
}

// The first stop clears the way for processing and records the trace as stopped. The second finds
// nothing to stop, so it writes one log line and does not send the helper another stop.
TEST_F(Lifecycle, StopTwice_TheSecondIsIgnored) {
  core_test::LogCapture log;
  const std::string trace = start();
  control->stop_active_dictation();
  control->stop_active_dictation();
  EXPECT_EQ(log.count("[dictation][stop] ignored because no active recording can be stopped"), 1);
  EXPECT_TRUE(session([](DictationSession& s) { return s.stopped_traces.contains(s.trace_id); }));
  EXPECT_TRUE(session([](DictationSession& s) { return s.stop_requested; }));
  EXPECT_EQ(count_line(helper, "dictation_stop\t" + trace), 1);
}

TEST_F(Lifecycle, Cancel_EndsTheCurrentOrNamedTrace_AndHidesTheRecorder) {
  const std::string trace = start();
  // A cancel that names a trace applies only when that is the current one, so a late cancel for an
  // older dictation cannot end a newer one.
  control->cancel_dictation_session(std::string("recording-other"));
  EXPECT_EQ(status_of(*control), "recording") << "a foreign trace changes nothing";

  control->cancel_dictation_session(trace);
  EXPECT_EQ(status_of(*control), "idle");
  EXPECT_EQ(helper.lines().back(), "dictation_cancel\t" + trace);
  shell.run_pending();
  EXPECT_FALSE(recorder_shown());
  // Cancelling marks the trace finished, so a result that is still on its way can no longer claim
  // it.
  EXPECT_FALSE(control->with_session([&](DictationSession& s) { return claim_dictation_completion(s, trace); }));

  // Without a trace it ends the current one whatever its status.
  control->with_session([](DictationSession& s) { s.status = RecorderStatus::ready; });
  helper.clear();
  // The trace stays in the record after the first cancel, so this one can still name it to the
  // helper, even though the status is ready.
  control->cancel_dictation_session(std::nullopt);
  EXPECT_EQ(helper.lines(), (std::vector<std::string>{"dictation_cancel\t" + trace}));
}

// Finishing is held back only when the caller asks for it and the earlier clipboard was inserted;
// then the recorder stays visible and its status is unchanged. Asking with nothing to recover
// finishes as usual.
TEST_F(Lifecycle, Finish_ClearsTheRecordAndHides_UnlessAPasteRecoveryIsPreserved) {
  struct Case {
    const char* name;
    std::optional<bool> preserve;
    bool previous_clipboard;
    bool finishes;
  };
  const Case cases[] = {
      {"no preservation asked", std::nullopt, true, true},
      {"preserved recovery", true, true, false},
      {"preservation with nothing to recover", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = start_shown();
    control->with_session([&](DictationSession& s) {
      // Arms tracking for the running trace, so that the check below can tell whether finishing
      // has cleared it.
      native_helper::arm_correction_tracking(s.tracked_correction, trace, "g1", "text");
      s.tracked_correction.previous_clipboard_inserted = c.previous_clipboard;
    });
    helper.clear();
    EXPECT_EQ(control->finish_dictation_session(std::nullopt, c.preserve.value_or(false)), std::nullopt);
    shell.run_pending();
    EXPECT_EQ(status_of(*control), c.finishes ? "ready" : "recording");
    EXPECT_EQ(recorder_shown(), !c.finishes);
    const bool armed = session([](DictationSession& s) { return s.tracked_correction.armed; });
    // The tracking record follows the request and not the outcome: in the third case the dictation
    // finishes, yet the record stays armed.
    EXPECT_EQ(armed, c.preserve.value_or(false));
    if (c.finishes) {
      EXPECT_EQ(helper.lines().back(), "recorder_active\t0") << "the hide step tells the helper";
    }
    // The preserved case is still recording, so it has to be ended here before the next one
    // starts.
    control->cancel_dictation_session(std::nullopt);
  }
}

// Finishing another trace is silently ignored. For the current one the status is already ready
// when the helper is told, so its error is returned without holding the dictation back.
TEST_F(Lifecycle, Finish_ForeignTraceIsNoError_AndHelperErrorIsReturned) {
  start();
  EXPECT_EQ(control->finish_dictation_session(std::string("recording-other"), false), std::nullopt);
  EXPECT_EQ(status_of(*control), "recording");
  helper.fail("recorder_active", "broken pipe");
  EXPECT_EQ(control->finish_dictation_session(std::nullopt, false), std::string("broken pipe"));
  EXPECT_EQ(status_of(*control), "ready");
}

// The page itself reports the end of input, so the status changes without an event being sent. The
// stop flags are set as for an ordinary stop, and the helper gets its stop line.
TEST_F(Lifecycle, InputStopped_ForCurrentTrace_SetsProcessingWithoutEvent) {
  const std::string trace = start();
  const auto events = shell.emitted().size();
  control->mark_input_stopped(trace);
  EXPECT_EQ(status_of(*control), "processing");
  EXPECT_EQ(shell.emitted().size(), events);
  EXPECT_TRUE(session([&](DictationSession& s) { return !s.active && s.stop_requested && s.stopped_traces.contains(trace); }));
  EXPECT_EQ(helper.lines().back(), "dictation_stop\t" + trace);

  control->mark_input_stopped("recording-other");
  EXPECT_EQ(helper.lines().back(), "dictation_stop\t" + trace) << "a foreign trace sends nothing";
}

// The page's report usually follows a stop it was asked to make. It leaves the status as it is,
// but the helper is sent the same stop line a second time, hence 2.
TEST_F(Lifecycle, InputStoppedAfterStop_StaysProcessingAndSendsStopAgain) {
  const std::string trace = start();
  control->stop_active_dictation();
  control->mark_input_stopped(trace);
  EXPECT_EQ(status_of(*control), "processing");
  EXPECT_EQ(count_line(helper, "dictation_stop\t" + trace), 2);
}

// A report that comes after the dictation has ended must not bring processing back, or the
// recorder would wait for a result that never comes. The helper is still sent the stop for that
// trace.
TEST_F(Lifecycle, LateInputStopped_AfterCancelOrCompletion_LeavesTheStatusAlone) {
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "completed");
    const std::string trace = start();
    if (cancelled) {
      control->cancel_dictation_session(trace);
    } else {
      // Claims the trace the way a completion does and then shows ready, which leaves the record
      // as after a delivered result.
      control->with_session([&](DictationSession& s) { EXPECT_TRUE(claim_dictation_completion(s, trace)); });
      EXPECT_TRUE(control->emit_recorder_status(RecorderStatus::ready, true, false, true, trace));
    }
    const std::string before = status_of(*control);
    helper.clear();
    control->mark_input_stopped(trace);
    EXPECT_EQ(status_of(*control), before);
    EXPECT_FALSE(session([](DictationSession& s) { return s.active || s.stop_requested; }));
    EXPECT_EQ(helper.lines(), (std::vector<std::string>{"dictation_stop\t" + trace}));
  }
}

// Unlike a cancel from the app, after which the helper still gets a stop, a cancel that came from
// the helper ends the exchange: the late report sends it nothing.
TEST_F(Lifecycle, InputStopped_ForAHelperCancelledTrace_DoesNothing) {
  const std::string trace = start();
  control->cancel_dictation_from_helper();
  helper.clear();
  control->mark_input_stopped(trace);
  EXPECT_EQ(status_of(*control), "idle");
  EXPECT_TRUE(helper.lines().empty());
}

// The active mode is only the choice for the next start. The recorder keeps its own mode until a
// dictation begins, and then takes over the chosen one.
TEST_F(Lifecycle, SmallCommands_ModeContextAndTranscript) {
  control->set_active_mode(AssistantMode::translate);
  EXPECT_EQ(control->recorder_mode(), AssistantMode::dictate) << "the recorder's mode, not the tray's";
  EXPECT_EQ(tray_refreshes, 1);
  start();
  EXPECT_EQ(control->recorder_mode(), AssistantMode::translate) << "the running dictation's mode";
  control->set_dictation_context("selected words");
  EXPECT_EQ(session([](DictationSession& s) { return s.context_text; }), "selected words");
  // The line break travels inside a JSON string, so the main window's event shows it as an escaped
  // \\n.
  control->update_transcript("部分\n结果");
  EXPECT_EQ(events_to("main").back(), "dictation:transcript-updated \"部分\\n结果\"");
}

// The first tray entry uses the active mode and the second the mode it is given, which is why the
// signed-out prompts are translate and then dictate.
TEST_F(Lifecycle, TrayToggles_StartWhenSignedIn_PromptOtherwise_AndShowStartErrorsAsNotices) {
  control->release_held_app_notices();
  logged_in = false;
  control->set_active_mode(AssistantMode::translate);
  control->toggle_dictation_from_tray();
  control->toggle_mode_dictation_from_tray(AssistantMode::dictate);
  EXPECT_EQ(login_prompts, (std::vector{AssistantMode::translate, AssistantMode::dictate}));

  logged_in = true;
  // The active mode is still translate at this point, so a dictate recording shows that the
  // entry's own mode wins.
  control->toggle_mode_dictation_from_tray(AssistantMode::dictate);
  EXPECT_EQ(session([](DictationSession& s) { return s.dictation_mode; }), AssistantMode::dictate);
  EXPECT_EQ(status_of(*control), "recording");

  logged_in = false;  // a running dictation can still be stopped from the tray
  control->toggle_dictation_from_tray();
  EXPECT_EQ(status_of(*control), "processing");

  logged_in = true;
  ASSERT_TRUE(shell.close("recorder").has_value());
  // The stopped dictation is processing and no longer active, so this toggle starts a new one; it
  // fails for lack of the recorder window, and the error is shown as a notice.
  control->toggle_dictation_from_tray();
  EXPECT_EQ(events_to("main").back(), "app:notice \"" + std::string(kRecorderMissing) + "\"");
}

// The start waits 150 ms, checked at 149 and then at 150. It uses the target saved for it and not
// whatever program is in front when the timer fires, and it keeps the source it was given.
TEST_F(Lifecycle, DeferredStart_RunsAfterItsDelay_WithThePendingTarget) {
  control->run_deferred_start(AssistantMode::translate, RecorderStartSource::hotkey, "word.exe");
  timers.advance(std::chrono::milliseconds(149));
  EXPECT_FALSE(session([](DictationSession& s) { return s.active; }));
  timers.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(session([](DictationSession& s) { return s.active; }));
  EXPECT_EQ(session([](DictationSession& s) { return s.target_app_id; }), "word.exe");
  EXPECT_EQ(session([](DictationSession& s) { return s.start_source; }), RecorderStartSource::hotkey);
}

}  // namespace
}  // namespace velmora::commands::testing
