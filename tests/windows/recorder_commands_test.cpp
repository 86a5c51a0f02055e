/*
 * Tests the commands by which the recorder's page asks for room for notices, tips and warnings,
 * and those for the hot word toast. A request is weighed against the recorder's status and the
 * current dictation, then answered with true or false, and a granted one resizes the overlay
 * through the placement registry. The sizes are applied from the main queue, so they are read
 * after it has been drained. The one-time shortcut tip depends on a callback that the fixture
 * supplies in place of the real settings.
 */
#include <gtest/gtest.h>

#include "common/json/record.h"
#include "recorder_fixture.h"
#include "windows/recorder_commands.h"

namespace {

using namespace velmora;
using windows::RecorderNoticeFrame;
using records::RecorderStatus;

// The array form needs exactly two numbers, width first. Objects may carry unknown fields, but a
// missing or repeated field or a number given as a string is refused. Writing 1e2 is as good as
// 100.
TEST(RecorderNoticeFrameForms, AnObjectOrATwoNumberArray_IntegersOrNot) {
  const std::pair<const char*, RecorderNoticeFrame> good[] = {
      {R"({"width":400,"height":250.5})", {400.0, 250.5}},
      {R"([100, 1000])", {100, 1000}},
      {R"({"height":2,"width":1e2,"other":"skipped"})", {100, 2}},
  };
  for (const auto& [text, expected] : good) {
    SCOPED_TRACE(text);
    auto read = json::from_text<RecorderNoticeFrame>(text);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read.value(), expected);
  }
  for (const char* text : {R"([1, 2, 3])", R"([1])", R"("400x250")", R"({"width":"400","height":250})",
                           R"({"width":400})", R"({"width":1,"width":2,"height":3})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(json::from_text<RecorderNoticeFrame>(text).has_value());
  }
}

class RecorderNotices : public ::testing::Test, protected windows_test::RecorderFixture {
 protected:
  RecorderNotices() {
    auto neighbours = std::make_shared<windows::WindowNeighbours>();
    // Stands in for the stored "already shown" flag. The flag is set before the save can fail, so
    // a failed save returns an error once and later claims answer false. The saves counter rises
    // only for the claim that found the flag unset.
    neighbours->claim_shortcut_tip = [this]() -> Result<bool> {
      if (tip_shown) return false;
      tip_shown = true;
      ++saves;
      if (save_error) return make_error(ErrorCode::io_failed, *save_error);
      return true;
    };
    core.app.manage(neighbours);
    set([](auto& fields) { fields.trace_id = "t1"; });
  }
  // The recorder's logical size as applied on monitor A (scale 1).
  shell::PhysicalSize size() {
    // Resizes are only queued by the commands, so without this the frame from before the request
    // would be returned.
    core.shell.run_pending();
    return {frame().width, frame().height};
  }
  Result<bool> tip(bool visible, std::optional<bool> transient, std::optional<RecorderNoticeFrame> notice = std::nullopt,
                   std::optional<std::string> session = std::nullopt) {
    return windows::update_recorder_shortcut_tip(core.app, visible, transient, notice, session);
  }

  bool tip_shown = false;
  int saves = 0;
  std::optional<std::string> save_error;
};

// Without a frame a transient notice gets 532 x 246. A given frame is clamped: 100 x 1000 becomes
// 334 x 600, while 400 x 250 passes unchanged. A session is compared with the current trace id
// "t1"; "t0" belongs to another dictation and is turned down, whereas no session at all is
// accepted. Refused requests answer false without an error and leave the size alone.
TEST_F(RecorderNotices, TransientNoticesSizeTheOverlayOnlyWhileRecordingOrProcessing) {
  struct Case {
    const char* name;
    RecorderStatus status;
    bool visible;
    std::optional<RecorderNoticeFrame> frame;
    std::optional<std::string> session;
    bool answer;
    shell::PhysicalSize expected;
  } cases[] = {
      {"no frame", RecorderStatus::recording, true, std::nullopt, std::nullopt, true, {532, 246}},
      {"clamped frame", RecorderStatus::recording, true, RecorderNoticeFrame{100, 1000}, "t1", true, {334, 600}},
      {"frame within limits", RecorderStatus::processing, true, RecorderNoticeFrame{400, 250}, std::nullopt, true,
       {400, 250}},
      {"hide while processing", RecorderStatus::processing, false, std::nullopt, std::nullopt, true, {377, 246}},
      {"idle", RecorderStatus::idle, true, std::nullopt, std::nullopt, false, {377, 246}},
      {"ready", RecorderStatus::ready, true, std::nullopt, std::nullopt, false, {377, 246}},
      {"older dictation", RecorderStatus::recording, true, std::nullopt, "t0", false, {377, 246}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    // Sets the base size again before each row, so that a refused request is measured against 377
    // x 246 and not against the row before.
    ASSERT_TRUE(windows::resize_recorder_window(core.app, 377, 246).has_value());
    set([&](auto& fields) { fields.recorder_status = entry.status; });
    auto answered = tip(entry.visible, true, entry.frame, entry.session);
    ASSERT_TRUE(answered.has_value()) << answered.error().message;
    EXPECT_EQ(answered.value(), entry.answer);
    EXPECT_EQ(size(), entry.expected);
  }
}

// Clamping infinity would yield the maximum width, so the value has to be refused before the
// limits are applied. The overlay keeps its size.
TEST_F(RecorderNotices, ANoticeSizeThatIsNotANumberResizesNothing) {
  set([](auto& fields) { fields.recorder_status = RecorderStatus::recording; });
  ASSERT_TRUE(windows::resize_recorder_window(core.app, 377, 246).has_value());
  auto refused = tip(true, true, RecorderNoticeFrame{std::numeric_limits<double>::infinity(), 300});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Invalid recorder notice size");
  EXPECT_EQ(size(), (shell::PhysicalSize{377, 246}));
}

// A missing transient flag counts as false and leads to the one-time tip, not to a
// status-dependent notice. The second request finds the tip claimed, answers false and saves
// nothing more. Hiding needs no claim and brings the overlay back to 377 x 246.
TEST_F(RecorderNotices, TheShortcutTipShowsOnce_EvenWhenTransientIsNull) {
  auto first = tip(true, std::nullopt);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first.value());
  EXPECT_EQ(size(), (shell::PhysicalSize{476, 292}));
  EXPECT_FALSE(tip(true, false).value());
  EXPECT_EQ(saves, 1);
  // Its hide always answers true.
  EXPECT_TRUE(tip(false, std::nullopt).value());
  EXPECT_EQ(size(), (shell::PhysicalSize{377, 246}));
}

// The claim comes before the resize, so a failed save leaves the overlay at its old size. The next
// request answers false instead of trying again, because the tip is already marked as shown.
TEST_F(RecorderNotices, AFailedSaveOfTheTipIsTheError_AndTheTipCountsAsShown) {
  save_error = "disk full";
  ASSERT_TRUE(windows::resize_recorder_window(core.app, 377, 246).has_value());
  auto failed = tip(true, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "disk full");
  EXPECT_EQ(size(), (shell::PhysicalSize{377, 246}));
  EXPECT_FALSE(tip(true, false).value());
}

// The warning takes 40 logical pixels of extra height, 246 + 40 = 286, and gives them back when it
// is hidden. The width does not change.
TEST_F(RecorderNotices, TheDurationWarningGrowsAndShrinksTheOverlay) {
  ASSERT_TRUE(windows::set_recorder_duration_warning_visible(core.app, true).has_value());
  EXPECT_EQ(size(), (shell::PhysicalSize{377, 286}));
  ASSERT_TRUE(windows::set_recorder_duration_warning_visible(core.app, false).has_value());
  EXPECT_EQ(size(), (shell::PhysicalSize{377, 246}));
}

// The toast is not tied to the recorder's monitor: with the cursor on B its frame is the one for
// B. Hiding also removes the registry entry, so that no later placement work acts on the hidden
// window.
TEST_F(RecorderNotices, TheHotWordToastShowsOnTheCursorsMonitor_AndItsHideForgetsItsPlacement) {
  ASSERT_TRUE(core.shell.create_window(windows::window_description(windows::kHotWordToastLabel)).has_value());
  core.shell.set_cursor_position(windows_test::kOnB);
  ASSERT_TRUE(windows::show_hot_word_toast(core.app).has_value());
  core.shell.run_pending();
  EXPECT_TRUE(core.shell.window("hot-word-toast")->visible);
  EXPECT_EQ(core.shell.native_frame("hot-word-toast").value(), windows_test::kFrameOnB);
  ASSERT_TRUE(windows::hide_hot_word_toast(core.app).has_value());
  EXPECT_FALSE(core.shell.window("hot-word-toast")->visible);
  EXPECT_FALSE(windows::OverlayPlacementRegistry::instance().entry("hot-word-toast"));
}

TEST_F(RecorderNotices, HidingAMissingToastStillForgetsItsPlacement_AndSaysTheWindowIsMissing) {
  // Puts an entry in directly, since no toast window exists that could have registered one. The
  // hide must drop it even though the call ends in an error.
  windows::OverlayPlacementRegistry::instance().store("hot-word-toast", {});
  auto hidden = windows::hide_hot_word_toast(core.app);
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().message, "热词弹窗尚未创建。");
  EXPECT_FALSE(windows::OverlayPlacementRegistry::instance().entry("hot-word-toast"));
  EXPECT_EQ(windows::show_hot_word_toast(core.app).error().message, "热词弹窗尚未创建。");
  EXPECT_EQ(windows::hide_ask_result_window(core.app).error().message, "问答结果窗口尚未创建。");
}

}  // namespace
