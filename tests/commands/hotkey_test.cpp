// The shortcut trigger, shortcut capture mode with its owner, generation and
// watchdog, the onboarding switch and Escape on the recorder.

#include "dictation_fixture.h"

#include "common/json/record.h"

namespace velmora::commands::testing {
namespace {

using Hotkeys = DictationTest;
using S = state::LoginSessionStatus;

// The checks run in a fixed order. Onboarding comes first: it needs no login but accepts only its
// own mode, and with capture on it both reports and toggles. Outside onboarding a signed-out user
// gets the prompt, even in capture mode, unless a recording is running, which may still be
// stopped. Capture mode for a signed-in user reports the key and does not toggle.
TEST_F(Hotkeys, TriggerMatrix_OnboardingCaptureLoginAndProgress) {
  struct Case {
    const char* name;
    bool onboarding;
    bool capture;
    bool signed_in;
    bool recording;
    AssistantMode mode;
    bool captured;   // "hotkeys:captured" emitted
    bool toggled;    // the toggle ran (started or stopped)
    bool prompted;   // the login prompt
  };
  const auto D = AssistantMode::dictate;
  const auto T = AssistantMode::translate;
  const Case cases[] = {
      {"signed in: starts", false, false, true, false, D, false, true, false},
      {"signed out: login prompt", false, false, false, false, D, false, false, true},
      {"signed out while recording: stops", false, false, false, true, D, false, true, false},
      {"capture mode: reported only", false, true, true, false, D, true, false, false},
      {"capture mode while signed out: prompt first", false, true, false, false, D, false, false, true},
      {"onboarding, its mode: toggles", true, false, false, false, D, false, true, false},
      {"onboarding, another mode: ignored", true, false, false, false, T, false, false, false},
      {"onboarding and capture: both", true, true, false, false, D, true, true, false},
      {"onboarding and capture, another mode: nothing", true, true, true, false, T, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_test::LogCapture log;
    logged_in = c.signed_in;
    // Stays verified throughout, so the login flag alone makes the difference between the
    // signed-in and signed-out rows.
    session_status = S::verified;
    login_prompts.clear();
    control->with_session([&](DictationSession& s) {
      s.active = c.recording;
      s.status = c.recording ? RecorderStatus::recording : RecorderStatus::idle;
      s.stop_requested = false;
      s.onboarding_active = c.onboarding;
      s.hotkey_capture_active = c.capture;
      // This is the mode onboarding expects; a trigger for translate is therefore the mismatch
      // that is ignored and logged.
      s.active_mode = D;
    });
    // Broadcasts build up over the cases, so their count is taken first; the helper's lines are
    // simply cleared.
    const auto broadcast_count = broadcasts().size();
    helper.clear();
    control->handle_hotkey_trigger(c.mode, StartInputs{});
    const auto sent = broadcasts();
    // Both parts are needed: without the count, a matching event left by an earlier case would
    // pass as this one's.
    const bool captured = sent.size() > broadcast_count && sent.back() == "hotkeys:captured " +
                                                                            std::string(c.mode == D ? "\"dictate\"" : "\"translate\"");
    EXPECT_EQ(captured, c.captured);
    const auto lines = helper.lines();
    // A toggle shows itself by the first helper line, which is a start when idle and a stop when a
    // recording is active.
    const bool toggled = !lines.empty() && (lines.front().starts_with("dictation_start") ||
                                            lines.front().starts_with("dictation_stop"));
    EXPECT_EQ(toggled, c.toggled);
    EXPECT_EQ(!login_prompts.empty(), c.prompted);
    // The mismatch is logged with capture on as well, so onboarding's mode check comes before the
    // capture report.
    if (c.onboarding && c.mode != D) {
      EXPECT_TRUE(log.has("[hotkey] ignored onboarding mode mismatch expected=dictate received=translate"));
    }
  }
}

// A verified session does not replace the login flag: a trigger needs both, and the prompt is
// given the mode that was asked for.
TEST_F(Hotkeys, VerifiedSessionWithSignedOutLoginState_StillPrompts) {
  logged_in = false;
  session_status = S::verified;
  control->handle_hotkey_trigger(AssistantMode::dictate, StartInputs{});
  EXPECT_EQ(login_prompts, std::vector{AssistantMode::dictate});
}

// In a plain trigger the reported program and the key time are passed on to the start. When
// onboarding and capture are both on, the key is reported and the toggle then runs with details of
// its own.
TEST_F(Hotkeys, TriggerDetails_ReachTheStart_ButNotInCaptureMode) {
  recorder_page_ready();
  StartInputs details;
  // Differs from the fixture's foreground program, so the scene name "excel" can come only from
  // the report.
  details.reported_target = "excel.exe";
  details.trigger_time_ms = now_ms - 10;
  control->handle_hotkey_trigger(AssistantMode::translate, details);
  auto trigger = json::from_text<records::HotkeyTrigger>(shell.emitted_to("recorder").back().payload_json);
  ASSERT_TRUE(trigger.has_value());
  EXPECT_EQ(trigger.value().source, RecorderStartSource::hotkey);
  EXPECT_EQ(trigger.value().mode, AssistantMode::translate);
  EXPECT_EQ(trigger.value().triggered_at_unix_ms, now_ms - 10);
  EXPECT_EQ(trigger.value().scene->app_name, "excel");

  // The first dictation has to end here, otherwise the second trigger would stop it instead of
  // starting a new one.
  control->cancel_dictation_session(std::nullopt);
  control->with_session([](DictationSession& s) {
    s.onboarding_active = true;
    s.hotkey_capture_active = true;
    s.active_mode = AssistantMode::translate;
  });
  control->handle_hotkey_trigger(AssistantMode::translate, details);
  trigger = json::from_text<records::HotkeyTrigger>(shell.emitted_to("recorder").back().payload_json);
  ASSERT_TRUE(trigger.has_value());
  EXPECT_NE(trigger.value().triggered_at_unix_ms, now_ms - 10) << "the toggle gets no details";
  // With the report dropped, the target is the foreground program again and not excel.exe.
  EXPECT_EQ(session([](DictationSession& s) { return s.target_app_id; }), foreground);
}

TEST_F(Hotkeys, ToggleErrors_BecomeNotices) {
  control->release_held_app_notices();
  // Without the recorder window the start fails. The trigger returns nothing, so a notice in the
  // main window is the only way the user learns of it.
  ASSERT_TRUE(shell.close("recorder").has_value());
  control->handle_hotkey_trigger(AssistantMode::dictate, StartInputs{});
  EXPECT_EQ(events_to("main").back(), "app:notice \"" + std::string(kRecorderMissing) + "\"");
}

// Capture goes on at 0 s, off at 10 s and on again at 15 s. The first watchdog falls due at 30 s
// and must do nothing, because it belongs to an earlier switch-on; the second releases capture at
// 45 s. Without telling the two apart, the new capture would end 15 s early.
TEST_F(Hotkeys, CaptureOnOffOn_OnlyTheNewestWatchdogReleases) {
  core_test::LogCapture log;
  EXPECT_EQ(control->set_hotkey_capture_mode("settings", true), std::nullopt);
  EXPECT_TRUE(session([](DictationSession& s) { return s.hotkey_capture_active; }));
  timers.advance(std::chrono::seconds(10));
  EXPECT_EQ(control->set_hotkey_capture_mode("settings", false), std::nullopt);
  EXPECT_EQ(broadcasts(), (std::vector<std::string>{"hotkeys:reset \"renderer-request\""}));
  EXPECT_TRUE(log.has("[hotkey] capture released reason=renderer-request"));
  timers.advance(std::chrono::seconds(5));
  EXPECT_EQ(control->set_hotkey_capture_mode("settings", true), std::nullopt);

  timers.advance(std::chrono::seconds(15));  // the first watchdog's time
  EXPECT_TRUE(session([](DictationSession& s) { return s.hotkey_capture_active; }));
  // The count is still the one reset from the switch-off, so the outdated watchdog has sent
  // nothing either.
  EXPECT_EQ(broadcasts().size(), 1u);

  timers.advance(std::chrono::seconds(15));  // 30 s after the second switch-on
  EXPECT_FALSE(session([](DictationSession& s) { return s.hotkey_capture_active; }));
  EXPECT_EQ(broadcasts().back(), "hotkeys:reset \"watchdog-timeout\"");
  EXPECT_TRUE(log.has("[hotkey] capture released reason=watchdog-timeout"));
  // The timeout tells the helper as well; otherwise it would go on capturing keys after the flag
  // has been cleared.
  EXPECT_EQ(helper.lines(), (std::vector<std::string>{"capture_on", "capture_off", "capture_on", "capture_off"}));
}

// Only the window that switched capture on may release it. For another window the answer is false
// and not an error, and neither the flag nor the helper is touched.
TEST_F(Hotkeys, ReleaseByAnotherWindow_ChangesNothing) {
  EXPECT_EQ(control->set_hotkey_capture_mode("settings", true), std::nullopt);
  helper.clear();
  auto released = control->release_hotkey_capture("main", kReleaseRendererRequest);
  ASSERT_TRUE(released.has_value());
  EXPECT_FALSE(released.value());
  EXPECT_TRUE(session([](DictationSession& s) { return s.hotkey_capture_active; }));
  EXPECT_TRUE(helper.lines().empty());
}

// The helper is told even when the flag is already clear, which brings it back in line if it still
// captures. The reset event is sent only when capture really ends.
TEST_F(Hotkeys, SwitchOffWhileOff_StillSendsCaptureOff_WithoutReset) {
  EXPECT_EQ(control->set_hotkey_capture_mode("main", false), std::nullopt);
  EXPECT_EQ(helper.lines(), (std::vector<std::string>{"capture_off"}));
  EXPECT_TRUE(broadcasts().empty());
}

// If the helper refuses, the flag must not stay set, or triggers would be reported as captured
// instead of starting a dictation. The failed line is not recorded, so capture_off is the only one
// listed, and no timer remains.
TEST_F(Hotkeys, FailedSwitchOn_TurnsCaptureBackOff_AndTheWatchdogNeverActs) {
  helper.fail("capture_on", "helper gone");
  EXPECT_EQ(control->set_hotkey_capture_mode("settings", true), std::string("helper gone"));
  EXPECT_FALSE(session([](DictationSession& s) { return s.hotkey_capture_active; }));
  EXPECT_EQ(helper.lines(), (std::vector<std::string>{"capture_off"}));
  EXPECT_EQ(timers.pending(), 0u);
}

// The flag and the reset event come before the helper's answer is returned: the caller sees the
// error, but the windows are not left in capture mode.
TEST_F(Hotkeys, FailedSwitchOff_IsRejected_AfterTheFlagIsClearedAndResetSent) {
  EXPECT_EQ(control->set_hotkey_capture_mode("settings", true), std::nullopt);
  helper.fail("capture_off", "broken pipe");
  EXPECT_EQ(control->set_hotkey_capture_mode("settings", false), std::string("broken pipe"));
  EXPECT_FALSE(session([](DictationSession& s) { return s.hotkey_capture_active; }));
  EXPECT_EQ(broadcasts(), (std::vector<std::string>{"hotkeys:reset \"renderer-request\""}));
}

// Losing focus ends capture only for its owner: "main" changes nothing while "settings" holds it.
TEST_F(Hotkeys, OwnerWindowBlurOrClose_EndsCapture_OthersDoNot) {
  core_test::LogCapture log;
  EXPECT_EQ(control->set_hotkey_capture_mode("settings", true), std::nullopt);
  control->release_capture_on_blur("main", kReleaseOwnerUnavailable);
  EXPECT_TRUE(session([](DictationSession& s) { return s.hotkey_capture_active; }));
  control->release_capture_on_blur("settings", kReleaseOwnerUnavailable);
  EXPECT_FALSE(session([](DictationSession& s) { return s.hotkey_capture_active; }));
  EXPECT_EQ(broadcasts(), (std::vector<std::string>{"hotkeys:reset \"owner-window-unavailable\""}));

  // Capture is already off here, yet the release still sends capture_off. A blur has no caller to
  // return an error to, so the failure is logged.
  helper.fail("capture_off", "gone");
  control->release_capture_on_blur("settings", kReleaseOwnerUnavailable);
  EXPECT_TRUE(log.has("[hotkey] failed to release capture reason=owner-window-unavailable: gone"));
}

// The steps run in order: flag, layout, helper. A failure stops the later steps but does not undo
// the earlier ones.
TEST_F(Hotkeys, Onboarding_SwitchesLayoutOnChange_AndTellsTheHelper) {
  EXPECT_EQ(control->set_onboarding_active(true).value(), true);
  EXPECT_EQ(control->set_onboarding_active(true).value(), true);
  EXPECT_EQ(layouts, std::vector{true}) << "the layout changes only with the flag";
  // Unlike the layout, the helper is told on each call, with the flag and then the bindings, even
  // when the flag has not changed.
  EXPECT_EQ(helper.lines(), (std::vector<std::string>{"onboarding_active\t1", "bindings", "onboarding_active\t1",
                                                      "bindings"}));

  layout_error = "主窗口尚未创建。";
  helper.clear();
  auto failed = control->set_onboarding_active(false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "主窗口尚未创建。");
  EXPECT_FALSE(session([](DictationSession& s) { return s.onboarding_active; })) << "the flag keeps its new value";
  EXPECT_TRUE(helper.lines().empty()) << "the helper is not told";

  // The flag was left false by the failed call, so this switch-on is again a change; the layout
  // now succeeds and the error comes from the helper's second line.
  layout_error.reset();
  helper.fail("bindings", "no bindings");
  failed = control->set_onboarding_active(true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "no bindings");
}

// Escape ends the dictation at once, but the window stays for 1200 ms so that the cancel feedback
// can be seen.
TEST_F(Hotkeys, Escape_CancelsWithFeedback_ThenHidesAfterTheDelay) {
  recorder_page_ready();
  control->cancel_dictation_from_helper();
  EXPECT_TRUE(helper.lines().empty()) << "nothing on the recorder: nothing happens";

  const std::string trace = start_shown();
  helper.clear();
  control->cancel_dictation_from_helper();
  EXPECT_EQ(helper.lines(), (std::vector<std::string>{"dictation_cancel\t" + trace}));
  const auto recorder = events_to("recorder");
  // The feedback has to come before the idle status, so the last two events are compared by
  // position.
  EXPECT_EQ(recorder[recorder.size() - 2], "recorder:cancel-feedback \"" + trace + "\"");
  EXPECT_EQ(recorder.back(), "recorder:status {\"status\":\"idle\",\"traceId\":\"" + trace + "\"}");
  shell.run_pending();
  EXPECT_TRUE(recorder_shown()) << "the feedback stays on show";

  // Steps to one millisecond before the limit and then onto it, 1199 + 1 = 1200. The hide is
  // queued window work, so the queue has to run after the clock has moved.
  timers.advance(std::chrono::milliseconds(1199));
  shell.run_pending();
  EXPECT_TRUE(recorder_shown());
  timers.advance(std::chrono::milliseconds(1));
  shell.run_pending();
  EXPECT_FALSE(recorder_shown());
  EXPECT_FALSE(session([](DictationSession& s) { return s.cancel_feedback_pending; }));
  EXPECT_EQ(helper.lines().back(), "recorder_active\t0");
}

// The delayed hide belongs to the cancelled dictation. If it did not notice the newer one, it
// would take the recorder away in the middle of a recording.
TEST_F(Hotkeys, Escape_ANewDictationWithinTheDelay_KeepsTheRecorder) {
  recorder_page_ready();
  start();
  control->cancel_dictation_from_helper();
  shell.run_pending();
  const std::string second = start_shown();
  timers.advance(std::chrono::milliseconds(1200));
  shell.run_pending();
  EXPECT_TRUE(recorder_shown());
  EXPECT_EQ(session([](DictationSession& s) { return s.trace_id; }), second);
}

}  // namespace
}  // namespace velmora::commands::testing
