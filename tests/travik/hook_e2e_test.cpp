// travik.exe in helper mode against the real (Wine) desktop: keys and mouse
// buttons injected with SendInput pass travik's low-level hooks, which
// answer with the protocol's lines; a test window shows what reached the
// application.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/base64.h"
#include "tests/helpers/child_process.h"
#include "tests/travik/support/desktop.h"

namespace travik::testing {
namespace {

using namespace velmora::wine_testing;

// The limit for a line that has to come. Lines that must not come are checked after a fixed
// pump_for() instead.
constexpr DWORD kLineTimeoutMs = 5000;

std::wstring travik_exe() { return windows_path(TRAVIK_EXE_PATH); }

// Each test starts its own helper process and test window, so held keys and bindings inside travik
// do not carry over. A test binds, injects, waits for the last line it expects, and then compares
// the lines with what the window received.
class HookEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    travik_ = ChildProcess::start(travik_exe());
    ASSERT_NE(travik_, nullptr);
    // Nothing is injected before this line, because a key sent earlier could pass before the
    // helper is there to see it.
    ASSERT_TRUE(travik_->wait_for_line("ready\t2", 20000)) << travik_->error_output();
    ASSERT_TRUE(window_.activate()) << "the test window did not get the keyboard focus";
  }

  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the process may never have
    // been started.
    if (travik_ == nullptr) return;
    // The end of its input is the helper's signal to quit; it must then leave by itself with exit
    // code 0.
    travik_->close_input();
    EXPECT_EQ(travik_->wait_exit(5000), 0u);
  }

  void bind(const std::string& json) {
    // Noted before sending, so that the answer to an earlier bind() cannot be mistaken for the
    // answer to this one.
    const std::size_t from = travik_->lines().size();
    ASSERT_TRUE(travik_->send_line("shortcuts\t" + velmora::base64::encode(json)));
    // An empty binding list is confirmed with a line of its own, so waiting for the usual answer
    // would run into the timeout.
    const char* answer = json == "{}" ? "shortcuts_empty" : "shortcuts_updated";
    ASSERT_TRUE(travik_->wait_for_line(answer, kLineTimeoutMs, from));
    // The main thread's reset for the new list may still be on its way.
    pump_for(50);
    // Set after the pause, so the confirmation and whatever the reset writes stay out of the next
    // take().
    mark_ = travik_->lines().size();
    window_.clear();
  }

  // The lines written since the last bind() or take().
  std::vector<std::string> take() {
    const std::vector<std::string> all = travik_->lines();
    std::vector<std::string> recent(all.begin() + static_cast<std::ptrdiff_t>(mark_), all.end());
    // Uses the size of the copy, not a fresh count: a line that arrives in between is left for the
    // next take() and not lost.
    mark_ = all.size();
    return recent;
  }

  // Searches from the mark without moving it, so a line waited for here is still part of what
  // take() returns.
  bool wait_for(const std::string& line) { return travik_->wait_for_line(line, kLineTimeoutMs, mark_).has_value(); }

  std::unique_ptr<ChildProcess> travik_;
  TestWindow window_;
  std::size_t mark_ = 0;
};

TEST_F(HookEndToEnd, ControlK_IsConsumedAndReported_ControlReachesTheWindow) {
  bind(R"({"dictate":["Control+K"]})");
  // The second K down is an auto-repeat: consumed, no second activation.
  ASSERT_EQ(send_keys({{VK_LCONTROL, false}, {'K', false}, {'K', false}, {'K', true}, {VK_LCONTROL, true}}), 5u);
  // The last line of the sequence is the one to wait for; once it is there, the earlier ones have
  // been written too.
  ASSERT_TRUE(wait_for("hotkey_up:dictate"));
  pump_for(100);
  EXPECT_EQ(take(), (std::vector<std::string>{"hotkey_down:dictate", "hotkey:dictate", "hotkey_up:dictate"}));
  EXPECT_EQ(window_.presses_of('K') + window_.releases_of('K'), 0);
  // The window sees the generic Control code although the left key was injected. Control passes
  // because modifiers are not consumed, even when they belong to a shortcut.
  EXPECT_EQ(window_.presses_of(VK_CONTROL), 1);
  EXPECT_EQ(window_.releases_of(VK_CONTROL), 1);
}

TEST_F(HookEndToEnd, TranslateBinding_ReportsItsMode_AndUnboundKeysReachTheWindow) {
  bind(R"({"dictate":["Control+K"],"translate":["Control+Shift+L"]})");
  // K is pressed after both modifiers are up, so the first binding must not match, even though
  // Control was held moments before.
  ASSERT_EQ(send_keys({{VK_LCONTROL, false}, {VK_LSHIFT, false}, {'L', false}, {'L', true}, {VK_LSHIFT, true},
                       {VK_LCONTROL, true}, {'K', false}, {'K', true}}),
            8u);
  ASSERT_TRUE(wait_for("hotkey_up:translate"));
  pump_for(100);
  EXPECT_EQ(take(),
            (std::vector<std::string>{"hotkey_down:translate", "hotkey:translate", "hotkey_up:translate"}));
  EXPECT_EQ(window_.presses_of('L'), 0);
  EXPECT_EQ(window_.presses_of('K'), 1) << "K without Control is no shortcut";
}

TEST_F(HookEndToEnd, StandaloneModifier_ActivatesAtItsRelease_AndEveryEdgePasses) {
  bind(R"({"dictate":["Control+Shift"]})");
  ASSERT_EQ(send_keys({{VK_LCONTROL, false}, {VK_LSHIFT, false}, {VK_LSHIFT, true}, {VK_LCONTROL, true}}), 4u);
  // For a binding made of modifiers alone, the activation follows at the release and comes after
  // hotkey_up, so this is the line to wait for.
  ASSERT_TRUE(wait_for("hotkey:dictate"));
  pump_for(100);
  const std::vector<std::string> lines = take();
  ASSERT_GE(lines.size(), 3u);
  // The debug lines name the modifiers around the activation.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "hotkey_down:dictate"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "hotkey_up:dictate"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "hotkey:dictate"), 1);
  EXPECT_EQ(window_.presses_of(VK_SHIFT), 1);
  EXPECT_EQ(window_.releases_of(VK_SHIFT), 1);
  EXPECT_EQ(window_.presses_of(VK_CONTROL), 1);
  EXPECT_EQ(window_.releases_of(VK_CONTROL), 1);
}

TEST_F(HookEndToEnd, StandaloneModifier_WithAKeyTypedInBetween_ActivatesNothing) {
  bind(R"({"dictate":["Control+Shift"]})");
  ASSERT_EQ(send_keys({{VK_LCONTROL, false}, {VK_LSHIFT, false}, {'A', false}, {'A', true}, {VK_LSHIFT, true},
                       {VK_LCONTROL, true}}),
            6u);
  pump_for(300);
  const std::vector<std::string> lines = take();
  // Looks at the activation alone: the chord was complete before A was pressed, so other lines
  // about it are allowed.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "hotkey:dictate"), 0);
  EXPECT_EQ(window_.presses_of('A'), 1);
}

TEST_F(HookEndToEnd, MouseButtonBinding_IsConsumedAndReported) {
  bind(R"({"dictate":["MouseMiddle"],"translate":["LeftControl+MouseX1"]})");
  RECT area;
  GetWindowRect(window_.handle(), &area);
  // Mouse buttons go to the window under the cursor, not to the one with the keyboard focus, so
  // the cursor has to be inside the test window.
  SetCursorPos((area.left + area.right) / 2, (area.top + area.bottom) / 2);
  pump_for(50);
  // An unbound button reaches the window under the cursor...
  ASSERT_EQ(send_mouse(MOUSEEVENTF_XDOWN, XBUTTON2), 1u);
  ASSERT_EQ(send_mouse(MOUSEEVENTF_XUP, XBUTTON2), 1u);
  pump_for(200);
  EXPECT_EQ(window_.mouse_buttons_seen(), 1);
  window_.clear();
  // ...a bound one does not.
  ASSERT_EQ(send_mouse(MOUSEEVENTF_MIDDLEDOWN), 1u);
  ASSERT_EQ(send_mouse(MOUSEEVENTF_MIDDLEUP), 1u);
  ASSERT_TRUE(wait_for("hotkey_up:dictate"));
  // The second binding mixes a key and a button, so Control is held on the keyboard while the
  // button is clicked.
  ASSERT_EQ(send_keys({{VK_LCONTROL, false}}), 1u);
  ASSERT_EQ(send_mouse(MOUSEEVENTF_XDOWN, XBUTTON1), 1u);
  ASSERT_EQ(send_mouse(MOUSEEVENTF_XUP, XBUTTON1), 1u);
  ASSERT_EQ(send_keys({{VK_LCONTROL, true}}), 1u);
  ASSERT_TRUE(wait_for("hotkey_up:translate"));
  pump_for(100);
  EXPECT_EQ(take(), (std::vector<std::string>{"hotkey_down:dictate", "hotkey:dictate", "hotkey_up:dictate",
                                              "hotkey_down:translate", "hotkey:translate", "hotkey_up:translate"}));
  EXPECT_EQ(window_.mouse_buttons_seen(), 0);
}

TEST_F(HookEndToEnd, CaptureMode_ReportsTheChord_AndConsumesNoKey) {
  bind(R"({"dictate":["Control+K"]})");
  ASSERT_TRUE(travik_->send_line("capture_on"));
  ASSERT_TRUE(wait_for("capture_updated"));
  pump_for(50);
  // Drops the confirmation of capture_on, so the lines taken later belong to the recorded chords.
  take();
  ASSERT_EQ(send_keys({{VK_LCONTROL, false}, {'K', false}, {'K', true}, {VK_LCONTROL, true}}), 4u);
  // The recorder names the side of the modifier, LeftControl, although the binding in force was
  // written with plain Control.
  ASSERT_TRUE(wait_for("shortcut:LeftControl+K"));
  ASSERT_EQ(send_mouse(MOUSEEVENTF_XDOWN, XBUTTON2), 1u);
  ASSERT_EQ(send_mouse(MOUSEEVENTF_XUP, XBUTTON2), 1u);
  ASSERT_TRUE(wait_for("shortcut:MouseX2"));
  pump_for(100);
  const std::vector<std::string> lines = take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "hotkey:dictate"), 0);
  // The same chord is bound and would be swallowed outside capture mode; here it has to arrive at
  // the window.
  EXPECT_EQ(window_.presses_of('K'), 1) << "capture never consumes a key";
  ASSERT_TRUE(travik_->send_line("capture_off"));
  ASSERT_TRUE(wait_for("capture_updated"));
}

TEST_F(HookEndToEnd, OwnTaggedInjection_PassesTheHooksUntouched) {
  bind(R"({"dictate":["Control+K"]})");
  // The same keys as in the first test, differing by the tag alone. They must cause no line, and K
  // must not be swallowed.
  ASSERT_EQ(send_keys({{VK_LCONTROL, false}, {'K', false}, {'K', true}, {VK_LCONTROL, true}}, kTravikTag), 4u);
  pump_for(300);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(window_.presses_of('K'), 1);
  EXPECT_EQ(window_.releases_of('K'), 1);
}

TEST_F(HookEndToEnd, AltK_MasksTheMenu_WhileAPlainAltTapOpensIt) {
  bind(R"({"translate":["Alt+K"]})");
  ASSERT_EQ(send_keys({{VK_LMENU, false}, {'K', false}, {'K', true}, {VK_LMENU, true}}), 4u);
  ASSERT_TRUE(wait_for("hotkey_up:translate"));
  pump_for(200);
  // Windows opens the menu when Alt goes down and up with no other key between. As K is consumed,
  // the window would see just such a bare tap, so a mask key is sent before the release.
  EXPECT_EQ(window_.menu_activations(), 0) << "the Alt release after Alt+K must not open the menu";
  // The mask went out tagged as travik's own and passed its own hooks.
  EXPECT_EQ(window_.presses_of(0xE8), 1);
  EXPECT_EQ(window_.releases_of(0xE8), 1);
  EXPECT_EQ(window_.releases_of(VK_MENU), 1) << "the real Alt release is handed on";

  window_.clear();
  ASSERT_EQ(send_keys({{VK_LMENU, false}, {VK_LMENU, true}}), 2u);
  pump_for(300);
  EXPECT_EQ(window_.menu_activations(), 1) << "a plain Alt tap is not masked";
  EXPECT_EQ(window_.presses_of(0xE8), 0);
}

TEST_F(HookEndToEnd, ModifierOnlyAltBinding_MasksTheMenuAtItsActivation) {
  bind(R"({"dictate":["RightAlt"]})");
  // The binding is the Alt key itself, so no consumed key is involved, yet the window would still
  // see a bare Alt tap. The mask has to go out here too.
  ASSERT_EQ(send_keys({{VK_RMENU, false}, {VK_RMENU, true}}), 2u);
  ASSERT_TRUE(wait_for("hotkey:dictate"));
  pump_for(200);
  EXPECT_EQ(window_.menu_activations(), 0);
  EXPECT_EQ(window_.presses_of(0xE8), 1);
}

TEST_F(HookEndToEnd, ShortcutsReplacedWhileAKeyIsHeld_KeepTheKeysRoute) {
  bind(R"({"dictate":["Control+K"]})");
  ASSERT_EQ(send_keys({{VK_LCONTROL, false}, {'K', false}}), 2u);
  ASSERT_TRUE(wait_for("hotkey:dictate"));
  // Replaces the list between the press and the release of K. bind() also clears the window's
  // counts, so the checks below see the releases alone.
  bind("{}");
  ASSERT_EQ(send_keys({{'K', true}, {VK_LCONTROL, true}}), 2u);
  pump_for(300);
  EXPECT_TRUE(take().empty()) << "the reset drops the pending hotkey_up line";
  EXPECT_EQ(window_.releases_of('K'), 0) << "the release of a consumed press stays consumed";
  // Control's press had reached the window, so its release must reach it too, or the application
  // would believe Control is still held.
  EXPECT_EQ(window_.releases_of(VK_CONTROL), 1);
}

}  // namespace
}  // namespace travik::testing
