/*
 * Checks where the recorder window appears, when it may become visible and what a hide undoes. The
 * window functions queue work on the headless shell, so a test can change the session between a
 * call and run_pending to act out a late or outdated request. The session fields decide whether
 * queued work still applies. The placement registry gets no entry without a monitor and loses its
 * entry on a hide.
 */
#include <gtest/gtest.h>

#include "recorder_fixture.h"

namespace {

using namespace velmora;
using shell::ScreenPoint;
using windows_test::kFrameOnA;
using windows_test::kFrameOnB;

class RecorderOverlay : public ::testing::Test, protected windows_test::RecorderFixture {};

// The first source that names a monitor wins. The target (100, 100) lies on A, yet the cursor on B
// decides. At x = -5000 the cursor is on no monitor, so the target at x = 3000 is used, inside B's
// 1920 to 4480. With neither, the primary A is left.
TEST_F(RecorderOverlay, GoesToTheCursorsMonitor_ThenTheTargetWindows_ThenThePrimary) {
  struct Case {
    const char* name;
    std::optional<shell::PhysicalPosition> cursor;  // none: the query fails
    std::optional<ScreenPoint> target;
    shell::PhysicalFrame expected;
    const char* source;
  } cases[] = {
      {"cursor before target", windows_test::kOnB, ScreenPoint{100, 100}, kFrameOnB, "monitorSource=cursor monitor=B"},
      {"cursor off every monitor", shell::PhysicalPosition{-5000, 0}, ScreenPoint{3000, 500}, kFrameOnB,
       "monitorSource=focused-window monitor=B"},
      {"cursor unknown, no target", std::nullopt, std::nullopt, kFrameOnA, "monitorSource=primary monitor=A"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    if (entry.cursor) {
      core.shell.set_cursor_position(*entry.cursor);
    } else {
      core.shell.fail_next("cursor_position", "no pointer");
    }
    ASSERT_TRUE(windows::present_recorder_window(core.app, entry.target).has_value());
    core.shell.run_pending();
    EXPECT_EQ(frame(), entry.expected) << windows::frame_text(frame());
    EXPECT_TRUE(log.has(entry.source));
    ASSERT_TRUE(windows::hide_recorder_window(core.app).has_value());
    core.shell.run_pending();
  }
}

// Without a monitor there is no scale to apply, so the window gets its plain 377 x 246 size and no
// placement is stored. Presenting succeeds all the same, while a later resize reports that the
// recorder's display is not available.
TEST_F(RecorderOverlay, WithNoMonitorAtAll_ItIsSizedThroughTheShellAndStillShown) {
  core.shell.set_monitors({});
  ASSERT_TRUE(windows::present_recorder_window(core.app, std::nullopt).has_value());
  core.shell.run_pending();
  EXPECT_TRUE(recorder().visible);
  EXPECT_EQ(recorder().size, (shell::PhysicalSize{377, 246}));
  EXPECT_FALSE(windows::OverlayPlacementRegistry::instance().entry(windows::kRecorderLabel));
  EXPECT_EQ(windows::resize_recorder_window(core.app, 377, 286).error().message, "录音浮窗显示器不可用。");
}

// A set trace id marks a running dictation. The first present places the window but leaves it
// hidden, as the page has not drawn for this dictation yet; the second, with fresh_frame_presented
// set, shows it.
TEST_F(RecorderOverlay, DuringADictation_StaysHiddenUntilThePageDrewAFreshFrame_WithoutTakingTheFocus) {
  set([](auto& fields) { fields.trace_id = "trace-1"; });
  core.shell.set_foreground_window(777);
  ASSERT_TRUE(windows::present_recorder_window(core.app, std::nullopt).has_value());
  core.shell.run_pending();
  EXPECT_EQ(frame(), kFrameOnA);
  EXPECT_FALSE(recorder().visible);

  set([](auto& fields) { fields.fresh_frame_presented = true; });
  ASSERT_TRUE(windows::present_recorder_window(core.app, std::nullopt).has_value());
  core.shell.run_pending();
  EXPECT_TRUE(recorder().visible);
  EXPECT_EQ(core.shell.foreground_window(), 777u);
  EXPECT_EQ(core.shell.calls("set_focus"), 0);
  EXPECT_TRUE(log.has("action=nonactivating-visibility visible=true actualVisible=true foregroundPreserved=true "
                      "foregroundBefore=777 foregroundAfter=777"));
}

TEST_F(RecorderOverlay, WithoutADictation_ShowsAtOnce) {
  ASSERT_TRUE(windows::show_recorder_window(core.app).has_value());
  core.shell.run_pending();
  EXPECT_TRUE(recorder().visible);
  EXPECT_TRUE(session->copy().recorder_visible);
}

// The show is queued first, but the hide has been asked for by the time it runs, so it must give
// up. A single reset event shows that the dropped show adds none of its own.
TEST_F(RecorderOverlay, ALateShowAfterAHideDoesNothing_AndTheHideResetsThePageOnce) {
  set([](auto& fields) { fields.trace_id = ""; });
  ASSERT_TRUE(windows::present_recorder_window(core.app, std::nullopt).has_value());
  ASSERT_TRUE(windows::hide_recorder_window(core.app).has_value());
  core.shell.run_pending();  // the show runs after the hide was asked for
  EXPECT_FALSE(recorder().visible);
  EXPECT_EQ(resets(), (std::vector<std::string>{"\"\""}));
  EXPECT_FALSE(windows::OverlayPlacementRegistry::instance().entry(windows::kRecorderLabel));
}

// fresh_frame_presented stays true across the change, so the differing trace id alone keeps the
// window hidden.
TEST_F(RecorderOverlay, AVisibilityRequestOfAnEarlierTraceDoesNothing) {
  set([](auto& fields) {
    fields.trace_id = "old";
    fields.fresh_frame_presented = true;
  });
  ASSERT_TRUE(windows::present_recorder_window(core.app, std::nullopt).has_value());
  set([](auto& fields) { fields.trace_id = "new"; });  // the show request was for "old"
  core.shell.run_pending();
  EXPECT_FALSE(recorder().visible);
}

// bare has a session but no windows. The hide clears its flags even though it fails, so the
// session does not go on claiming a visible recorder. The other calls report the same error.
TEST_F(RecorderOverlay, AMissingWindowIsAnError_AfterTheHideClearedItsFlags) {
  core_test::CoreApp bare;
  auto& bare_session = bare.app.manage(std::make_shared<windows::RecorderSession>());
  bare_session.with([](auto& fields) {
    fields.recorder_visible = true;
    fields.fresh_frame_presented = true;
  });
  EXPECT_EQ(windows::hide_recorder_window(bare.app).error().message, "录音浮窗尚未创建。");
  EXPECT_FALSE(bare_session.copy().recorder_visible);
  EXPECT_FALSE(bare_session.copy().fresh_frame_presented);
  for (auto result : {windows::present_recorder_window(bare.app, std::nullopt),
                      windows::resize_recorder_window(bare.app, 377, 246),
                      windows::apply_recorder_cursor_passthrough(bare.app, true)}) {
    EXPECT_EQ(result.error().message, "录音浮窗尚未创建。");
  }
}

// Both requests are made before the queue runs, and still one native call results. The opposite
// value then goes through, so it is the repeat that is dropped.
TEST_F(RecorderOverlay, ClickThroughTwiceInARow_ChangesTheWindowOnce) {
  ASSERT_TRUE(windows::apply_recorder_cursor_passthrough(core.app, true).has_value());
  ASSERT_TRUE(windows::apply_recorder_cursor_passthrough(core.app, true).has_value());
  core.shell.run_pending();
  EXPECT_TRUE(recorder().ignores_cursor_events);
  EXPECT_EQ(core.shell.calls("set_ignore_cursor_events"), 1);
  ASSERT_TRUE(windows::apply_recorder_cursor_passthrough(core.app, false).has_value());
  core.shell.run_pending();
  EXPECT_FALSE(recorder().ignores_cursor_events);
  EXPECT_TRUE(log.has("[window][recorder] action=native-cursor-passthrough ignore=false"));
}

TEST_F(RecorderOverlay, TheFeedbackHideRunsOnlyForTheCancelledDictation) {
  int synced = 0;
  auto neighbours = std::make_shared<windows::WindowNeighbours>();
  neighbours->sync_recorder_active = [&] { ++synced; };
  core.app.manage(neighbours);
  // The state after a cancel: idle, with feedback for t1 showing and a hide due after it.
  const auto cancelled = [](windows::RecorderSessionFields& fields) {
    fields.trace_id = "t1";
    fields.recorder_status = records::RecorderStatus::idle;
    fields.hide_after_feedback = true;
    fields.feedback_trace_id = "t1";
    fields.fresh_frame_presented = true;
  };
  set(cancelled);
  ASSERT_TRUE(windows::present_recorder_window(core.app, std::nullopt).has_value());
  core.shell.run_pending();
  ASSERT_TRUE(recorder().visible);

  // A new dictation began before the hide ran.
  ASSERT_TRUE(windows::schedule_recorder_hide(core.app, "t1").has_value());
  set([](auto& fields) {
    fields.trace_id = "t2";
    fields.recorder_status = records::RecorderStatus::recording;
  });
  // The queued hide checks the session when it runs, not when it was scheduled. By now t2 is
  // recording, so the hide for t1 leaves the flag and the neighbours alone.
  core.shell.run_pending();
  EXPECT_TRUE(session->copy().hide_after_feedback);
  EXPECT_EQ(synced, 0);

  set(cancelled);
  ASSERT_TRUE(windows::schedule_recorder_hide(core.app, "t1").has_value());
  core.shell.run_pending();
  EXPECT_FALSE(recorder().visible);
  EXPECT_FALSE(session->copy().hide_after_feedback);
  EXPECT_EQ(synced, 1);
  // One t1 payload for the whole test also proves that the outdated hide sent no reset.
  EXPECT_EQ(resets(), (std::vector<std::string>{"\"t1\""}));
}

TEST_F(RecorderOverlay, FollowsTheCursorToAnotherMonitor_AndStopsWhenHidden) {
  ASSERT_TRUE(windows::show_recorder_window(core.app).has_value());
  core.shell.run_pending();
  ASSERT_EQ(frame(), kFrameOnA);
  core.shell.set_cursor_position(windows_test::kOnB);
  // The follow task waits on a timer and its move needs the main thread, so each poll has to run
  // the queue.
  ASSERT_TRUE(core_test::wait_until([&] {
    core.shell.run_pending();
    return frame() == kFrameOnB;
  }));
  ASSERT_TRUE(windows::hide_recorder_window(core.app).has_value());
  core.shell.run_pending();
  // Hidden: nothing is stored, so a later step could place nothing.
  core.shell.set_cursor_position(windows_test::kOnA);
  EXPECT_FALSE(windows::OverlayPlacementRegistry::instance().entry(windows::kRecorderLabel));
}

}  // namespace
