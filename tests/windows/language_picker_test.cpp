/*
 * Exercises the language picker popup against a headless shell, from pure geometry up to the whole
 * life of the window. The placement and record tests call functions without any window; the others
 * share a fixture with two monitors and the windows that may or may not open the picker. There an
 * anchor in a source window's coordinates is checked, turned into a screen position, and followed
 * by a focus and an event to the picker's page. Work that the shell queues takes effect only when
 * a test calls run_pending, so several results are checked both before and after that call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

#include "common/json/record.h"
#include "tests/support/core_test_support.h"
#include "recorder_fixture.h"
#include "windows/language_picker.h"
#include "windows/window_set.h"

namespace {

using namespace velmora;
using windows::LanguagePickerAnchor;
using windows::LogicalPoint;
using windows::LogicalRect;

// Builds text whose character count differs from its byte count: the character takes three bytes
// in UTF-8, so cjk(64) is 192 bytes long. A limit counted in bytes would therefore refuse what the
// 64-character case expects to pass.
std::string cjk(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "语";
  return text;
}

// The expected points follow from a picker of 450 x 490 with a gap of 8. Centred under the anchor
// at 1000 with width 100, the left edge is 1050 - 225 = 825 and the top is 130 + 8 = 138. With the
// anchor at y 900 there is no room below, so the top becomes 900 - 8 - 490 = 402. The right clamp
// is 1920 - 8 - 450 = 1462. In the 465 x 505 area the gaps no longer fit, and centring gives 100 +
// 15 / 2 = 107.5.
TEST(LanguagePickerPlacement, AlignsClampsAndFlipsInsideTheWorkArea) {
  const LogicalRect wide{0, 0, 1920, 1040};
  struct Case {
    const char* name;
    LogicalRect anchor;
    const char* surface;
    LogicalRect area;
    LogicalPoint expected;
  } cases[] = {
      {"settings: right edges aligned, below", {1000, 100, 100, 30}, "settings", wide, {650, 138}},
      {"home: centred, below", {1000, 100, 100, 30}, "home", wide, {825, 138}},
      {"near the bottom: above", {1000, 900, 100, 30}, "recorder", wide, {825, 402}},
      {"fits neither: clamped to the top", {1000, 200, 100, 30}, "home", {0, 0, 1920, 600}, {825, 8}},
      {"left edge clamp", {0, 100, 20, 30}, "onboarding", wide, {8, 138}},
      {"right edge clamp", {1900, 100, 20, 30}, "home", wide, {1462, 138}},
      {"work area under 466 x 506: centred", {150, 60, 20, 20}, "home", {100, 50, 465, 505}, {107.5, 57.5}},
      {"narrower than the picker: its left and top edge", {150, 60, 20, 20}, "settings", {100, 50, 400, 480}, {100, 50}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(windows::language_picker_placement(entry.anchor, entry.surface, entry.area), entry.expected);
  }
}

// Both JSON forms must give the same record, integers being accepted for the floating-point
// fields. No field has a default: an array of five elements and an object without targetLanguage
// are both refused.
TEST(LanguagePickerAnchorRecord, ReadsTheObjectAndTheSixElementArray) {
  const LanguagePickerAnchor expected{-5, 2.5, 100, 30, "en", "home"};
  EXPECT_EQ(json::from_text<LanguagePickerAnchor>(
                R"({"x":-5,"y":2.5,"width":100,"height":30,"targetLanguage":"en","surface":"home"})")
                .value(),
            expected);
  EXPECT_EQ(json::from_text<LanguagePickerAnchor>(R"([-5,2.5,100,30,"en","home"])").value(), expected);
  EXPECT_FALSE(json::from_text<LanguagePickerAnchor>(R"([-5,2.5,100,30,"en"])").has_value());
  EXPECT_FALSE(json::from_text<LanguagePickerAnchor>(R"({"x":1,"y":2,"width":3,"height":4,"surface":"home"})")
                   .has_value());
}

class LanguagePicker : public ::testing::Test {
 protected:
  // Creates the allowed sources as well as island-notice, which exists but may not open the
  // picker. The queue is emptied at the end, so that a test starts with no work pending from the
  // setup.
  LanguagePicker() {
    for (const char* label : {"main", "settings", "recorder", "island-notice", "language-picker"}) {
      EXPECT_TRUE(core.shell.create_window(windows::window_description(label)).has_value());
    }
    // The two monitors differ in scale so that mixed-up units show. B begins at physical x 1920
    // with scale 2, which makes its left edge 960 in its own logical pixels.
    core.shell.set_monitors({windows_test::monitor("A", 0, 1920, 1080, 1040, 1.0, true),
                             windows_test::monitor("B", 1920, 2560, 1440, 1400, 2.0, false)});
    EXPECT_TRUE(core.shell.set_position("main", {100, 200}).has_value());
    core.shell.run_pending();
  }
  shell::HeadlessWindow picker() { return *core.shell.window("language-picker"); }
  // Payloads come in the order they were emitted, so back() is the one from the latest show.
  std::vector<std::string> picker_events() {
    std::vector<std::string> payloads;
    for (const auto& event : core.shell.emitted_to("language-picker")) payloads.push_back(event.payload_json);
    return payloads;
  }
  // Folds success and failure into one string, so that a table can hold either "ok" or the exact
  // message. It shows the picker directly on the calling thread, without the main queue that
  // open_language_picker goes through.
  std::string error_of(const std::string& source, const LanguagePickerAnchor& anchor) {
    auto shown = windows::show_language_picker(core.shell, source, anchor);
    return shown.has_value() ? std::string("ok") : shown.error().message;
  }

  // Declared before core, so it is built first and destroyed last, and is in place for the whole
  // lifetime of the core.
  core_test::LogCapture log;
  core_test::CoreApp core;
};

// Most rows carry a second fault that a later check would report, which pins the order. The
// island-notice row also has zero width, the "dock" row has zero width too, and the zero-width row
// has an empty language. The blank language includes U+3000, so trimming has to cover the
// ideographic space and not just ASCII. A negative position is valid, unlike a width or height
// that is not positive.
TEST_F(LanguagePicker, ChecksRunInOrder_SourceSurfaceAnchorLanguage) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    const char* source;
    LanguagePickerAnchor anchor;
    std::string expected;
  } cases[] = {
      {"foreign window before a bad anchor", "island-notice", {0, 0, 0, 30, "en", "home"}, "当前窗口不能打开语种选择器。"},
      {"surface before the anchor", "main", {0, 0, 0, 30, "en", "dock"}, "未知的语种选择器入口。"},
      {"zero width", "main", {0, 0, 0, 30, "", "home"}, "语种选择器锚点无效。"},
      {"negative height", "main", {0, 0, 10, -1, "en", "home"}, "语种选择器锚点无效。"},
      {"not a number", "main", {nan, 0, 10, 10, "en", "home"}, "语种选择器锚点无效。"},
      {"white space only", "settings", {0, 0, 10, 10, " \u3000 ", "settings"}, "翻译目标语种无效。"},
      {"65 characters", "recorder", {0, 0, 10, 10, cjk(65), "recorder"}, "翻译目标语种无效。"},
      {"64 characters", "recorder", {0, 0, 10, 10, cjk(64), "recorder"}, "ok"},
      {"negative position", "main", {-50, -20, 10, 10, "en", "onboarding"}, "ok"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(error_of(entry.source, entry.anchor), entry.expected);
  }
}

// On A, at scale 1, the anchor's centre is 600 + 50 = 650, so the left edge is 650 - 225 = 425,
// and the top is 300 + 30 + 8 = 338. The language reaches the page trimmed, and the payload names
// the source window, to which the choice is later sent.
TEST_F(LanguagePicker, ShowPlacesFocusesAndTellsThePage) {
  // main at (100, 200) on A: the anchor lies at (600, 300) on screen.
  ASSERT_EQ(error_of("main", {500, 100, 100, 30, "  en  ", "home"}), "ok");
  const auto window = picker();
  EXPECT_TRUE(window.visible);
  EXPECT_TRUE(window.focused);
  EXPECT_EQ(window.position, (shell::PhysicalPosition{425, 338}));
  EXPECT_EQ(picker_events().back(), R"({"targetLanguage":"en","sourceWindow":"main","surface":"home"})");
  EXPECT_TRUE(log.has("[window][language-picker] action=show focused=true"));

  // On B (scale 2) the work area is taken in B's logical pixels and the
  // position handed over in physical ones.
  ASSERT_TRUE(core.shell.set_position("settings", {2400, 100}).has_value());
  ASSERT_EQ(error_of("settings", {100, 50, 200, 40, "ja", "settings"}), "ok");
  // Anchor on screen: (1200 + 100, 50 + 50) logical; right edge 1500, so the left edge is 1050.
  EXPECT_EQ(picker().position, (shell::PhysicalPosition{2100, 296}));
  // Near B's left edge the picker is kept 8 logical pixels inside it.
  ASSERT_TRUE(core.shell.set_position("settings", {2000, 100}).has_value());
  // The source now starts at logical 1000, so the anchor's right edge is 1000 + 100 + 200 = 1300
  // and alignment alone would give 850. The clamp raises that to 960 + 8 = 968, which is 1936
  // physical.
  ASSERT_EQ(error_of("settings", {100, 50, 200, 40, "ja", "settings"}), "ok");
  EXPECT_EQ(picker().position, (shell::PhysicalPosition{1936, 296}));
}

// An anchor near (9100, 9200) lies on neither monitor. The display under the picker's own current
// position then decides, and that is B for x 2100. Once the picker is off every display as well,
// nothing is left to place it by and the call has to fail.
TEST_F(LanguagePicker, AnchorOnNoDisplay_UsesThePickersDisplay_ElseFails) {
  ASSERT_TRUE(core.shell.set_position("language-picker", {2100, 100}).has_value());
  ASSERT_EQ(error_of("main", {9000, 9000, 100, 30, "en", "home"}), "ok");
  EXPECT_GE(picker().position.x, 1920);  // placed inside B

  ASSERT_TRUE(core.shell.set_position("language-picker", {-9000, -9000}).has_value());
  EXPECT_EQ(error_of("main", {9000, 9000, 100, 30, "en", "home"}), "无法确定语种选择窗口所在显示器。");
}

// Focus and emit come after the window has been made visible, so a failure in either must undo the
// show, or an unfocused or uninformed popup would stay on screen. A fail_next affects a single
// call, which is why the second attempt gets past focus and fails at the emit.
TEST_F(LanguagePicker, FailedFocusOrEmit_HideThePickerAgain) {
  core.shell.fail_next("set_focus", "focus refused");
  EXPECT_EQ(error_of("main", {0, 0, 10, 10, "en", "home"}), "focus refused");
  EXPECT_FALSE(picker().visible);
  core.shell.fail_next("emit_to", "page gone");
  EXPECT_EQ(error_of("main", {0, 0, 10, 10, "en", "home"}), "page gone");
  EXPECT_FALSE(picker().visible);
  ASSERT_TRUE(core.shell.close("language-picker").has_value());
  EXPECT_EQ(error_of("main", {0, 0, 10, 10, "en", "home"}), "语种选择窗口尚未创建。");
}

// open_language_picker blocks its caller until the queued show has run. Called on this thread it
// would wait for a queue that only this thread empties, so it runs in a second thread while the
// loop here keeps calling run_pending.
TEST_F(LanguagePicker, OpenWaitsForTheMainThread_AndReportsARefusedOrDroppedRequest) {
  auto answer = std::async(std::launch::async, [this] {
    return windows::open_language_picker(core.shell, "main", {0, 0, 10, 10, "en", "home"});
  });
  ASSERT_TRUE(core_test::wait_until([&] {
    core.shell.run_pending();
    return answer.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
  }));
  EXPECT_TRUE(answer.get().has_value());

  // Neither mode lets the task run, so these calls return without anyone pumping the queue and can
  // be made on the test's own thread. A refused post carries the shell's reason, while a dropped
  // task is reported as interrupted instead of leaving the caller waiting.
  core.shell.set_main_queue(shell::MainQueueMode::refuse);
  auto refused = windows::open_language_picker(core.shell, "main", {0, 0, 10, 10, "en", "home"});
  EXPECT_EQ(refused.error().message, "无法调度语种选择窗口：the main thread refused the task");
  core.shell.set_main_queue(shell::MainQueueMode::drop);
  auto dropped = windows::open_language_picker(core.shell, "main", {0, 0, 10, 10, "en", "home"});
  EXPECT_EQ(dropped.error().message, "语种选择窗口显示任务意外中断。");
}

// The answer goes to the window named in the call, here recorder, even though main opened the
// picker. The language is trimmed and sent as a JSON string, hence the quotes inside the payload.
// Blank languages and unknown source windows are refused with their own messages.
TEST_F(LanguagePicker, SelectHidesAndAnswersTheSourceWindow) {
  ASSERT_EQ(error_of("main", {0, 0, 10, 10, "en", "home"}), "ok");
  ASSERT_TRUE(windows::select_target_language(core.shell, " fr ", "recorder").has_value());
  EXPECT_FALSE(picker().visible);
  EXPECT_EQ(core.shell.emitted_to("recorder").back().event, "language-picker:selected");
  EXPECT_EQ(core.shell.emitted_to("recorder").back().payload_json, "\"fr\"");

  EXPECT_EQ(windows::select_target_language(core.shell, " ", "main").error().message, "翻译目标语种无效。");
  EXPECT_EQ(windows::select_target_language(core.shell, "fr", "island-notice").error().message,
            "未知的语种选择器来源窗口。");
  // The source window went away: still hidden and answered.
  ASSERT_TRUE(core.shell.close("settings").has_value());
  EXPECT_TRUE(windows::select_target_language(core.shell, "fr", "settings").has_value());
}

// Hiding happens in two steps: the native window vanishes at the moment of deactivation, and the
// shell's own hide follows from the queue. Between the two the picker may be shown again, and the
// queued step must then leave it alone.
TEST_F(LanguagePicker, LosingActivationHidesAtOnce_AndTheShellFollowsUnlessShownAgain) {
  ASSERT_TRUE(windows::install_language_picker_focus_hook(core.shell).has_value());
  ASSERT_EQ(error_of("main", {0, 0, 10, 10, "en", "home"}), "ok");
  // Counted as a difference because earlier steps may have called hide already.
  const int hides = core.shell.calls("hide");
  core.shell.deactivate("language-picker");
  EXPECT_FALSE(picker().visible);
  EXPECT_TRUE(log.has("[window][language-picker] action=hide source=native reason=deactivated"));
  core.shell.run_pending();
  EXPECT_EQ(core.shell.calls("hide"), hides + 1);

  // Shown again before the loop came round: the late sync does nothing.
  ASSERT_EQ(error_of("main", {0, 0, 10, 10, "en", "home"}), "ok");
  core.shell.deactivate("language-picker");
  ASSERT_EQ(error_of("main", {0, 0, 10, 10, "en", "home"}), "ok");
  const int before = core.shell.calls("hide");
  core.shell.run_pending();
  EXPECT_EQ(core.shell.calls("hide"), before);
  EXPECT_TRUE(picker().visible);

  core.shell.fail_next("hide_on_deactivation", "no native window");
  EXPECT_EQ(windows::install_language_picker_focus_hook(core.shell).error().message,
            "无法配置语种弹窗原生失焦行为：no native window");
}

}  // namespace
