// The hook runtime and step on a quiet desktop, for what the built-in suites
// leave out: typing information, the recorder's Escape, diagnostics lines,
// exception containment, reconciliation, normalisation and the menu mask's
// failure lines.

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/travik/travik_fixture.h"
#include "travik/hook_step.h"
#include "travik/key_codes.h"
#include "travik/main_loop_rules.h"

namespace travik {
namespace {

using Lines = std::vector<std::string>;

struct Hooks : ::testing::Test {
  testing::TravikCore core;
  int passes = 0;
  std::uint32_t time = 1;

  void SetUp() override {
    // A value other than zero, because typing information is dropped while the main thread is
    // unknown.
    core.hooks.main_thread_id.store(7);
    core.hooks.system().next_keyboard_hook = [this](int, std::uint32_t, const KeyEvent&) {
      ++passes;
      return std::intptr_t{0};
    };
  }

  void bind(const std::string& json) {
    core.dispatcher.apply_shortcuts(json);
    // Brings the runtime to a clean state for the new list. The two lines after it throw away what
    // binding itself wrote and posted, so a test sees the effects of its keys alone.
    core.hooks.reset_hook_state("shortcuts_updated", true);
    core.output.take();
    core.system.posts.clear();
  }

  // True when consumed. A handed-on key is what the foreground then sees.
  bool key(std::uint32_t code, bool up, std::uint32_t flags = 0, std::uint32_t scan = 0,
           std::uint64_t extra_info = 0) {
    const int before = passes;
    const std::intptr_t result = core.hooks.keyboard_hook_proc(
        0, up ? msg::key_up : msg::key_down, KeyEvent{code, scan, flags, time++, extra_info, 0});
    // Both signs are required: the result that swallows the key and no call to the next hook.
    const bool consumed = result == 1 && passes == before;
    // The key state follows handed-on, untagged keys, since a consumed press never reaches the
    // foreground. It is stored under the sided code, so a generic Shift with scan code 0x36 is
    // entered as the right Shift.
    if (!consumed && extra_info == 0) core.system.key_state[normalize(code, flags, scan)] = up ? 0 : kKeyStateDown;
    return consumed;
  }
  bool down(std::uint32_t code, std::uint32_t flags = 0) { return key(code, false, flags); }
  bool up(std::uint32_t code, std::uint32_t flags = 0) { return key(code, true, flags); }
  bool tap(std::uint32_t code) {
    const bool consumed = down(code);
    // The release has to stand first: with the operands swapped, a press that was not consumed
    // would skip up() and leave the key held.
    return up(code) && consumed;
  }

  // Uses queries of its own, so it keeps working when a test replaces those of the runtime, for
  // example with one that throws.
  static std::uint32_t normalize(std::uint32_t code, std::uint32_t flags, std::uint32_t scan) {
    HookQueries queries;
    queries.right_shift_scan = [] { return std::uint32_t{0x36}; };
    return normalize_virtual_key(KeyEvent{code, scan, flags, 0, 0, 0}, queries);
  }
};

TEST_F(Hooks, TypingKeyPress_HandsItsBitsToTheMainThreadOnce) {
  struct Case {
    const char* name;
    std::uint32_t code;
    std::uint32_t flags;
    std::uint32_t held_generic;  // a generic modifier the key state reports down
    std::uint32_t bits;
  };
  // The bits add up: 1 for a typing key, 2 more for Enter, 4 more for Enter without a modifier.
  // Plain Enter gives 1 + 2 + 4 = 7, Enter with Shift or Win gives 3. Injected keys and arrows
  // give nothing.
  const Case cases[] = {
      {"letter", 'A', 0, 0, 1},
      {"plain enter", vk::enter, 0, 0, 7},
      {"shift enter", vk::enter, 0, vk::shift, 3},
      {"win enter", vk::enter, 0, vk::left_win, 3},
      {"keypad digit", 0x60, 0, 0, 1},
      {"injected letter", 'A', kKeyFlagInjected, 0, 0},
      {"arrow", vk::left, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, because bits still pending would suppress the message that is counted
    // below.
    core.hooks.typing_bits.store(0);
    core.system.posts.clear();
    core.system.key_state[c.held_generic] = c.held_generic != 0 ? kKeyStateDown : 0;
    down(c.code, c.flags);
    up(c.code, c.flags);
    core.system.key_state[c.held_generic] = 0;
    EXPECT_EQ(core.hooks.typing_bits.load(), c.bits);
    // The release was sent as well, so a count of one also shows that releases post nothing.
    EXPECT_EQ(core.system.posts.size(), c.bits != 0 ? 1u : 0u);
  }
  // Bits already pending: replaced, no second message.
  core.hooks.typing_bits.store(3);
  core.system.posts.clear();
  tap('B');
  EXPECT_EQ(core.system.posts.size(), 0u);
  // The letter's 1 takes the place of the 3. Had the bits been merged, 3 | 1 would still read 3
  // and the letter would be reported as Enter.
  EXPECT_EQ(core.hooks.typing_bits.load(), 1u);
}

TEST_F(Hooks, TypingBits_AreDroppedWhenTheMainThreadIsUnknownOrThePostFails) {
  core.hooks.main_thread_id.store(0);
  // With no thread to post to, the bits must not stay set: they would look like a pending message
  // and silence the keys after them.
  tap('A');
  EXPECT_EQ(core.hooks.typing_bits.load(), 0u);
  core.hooks.main_thread_id.store(7);
  core.hooks.system().post_thread_message = [](std::uint32_t, std::uint32_t, std::uint64_t) { return false; };
  tap('A');
  EXPECT_EQ(core.hooks.typing_bits.load(), 0u) << "a failed post clears the bits so the next key tries again";
}

TEST(RecordTypingKey, The61stCharacterWithinAMinuteInOneWindowIsACandidate) {
  TypingBurstDetector burst;
  std::uint64_t now = 1000;
  // Sixty characters 100 ms apart, from 1100 to 7000, and none of them is a candidate yet.
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(record_typing_key(burst, 'A', now += 100, 5, true)) << i;
  // Keys that are no characters neither count nor empty the ring.
  for (std::uint32_t code : {vk::backspace, vk::tab, vk::enter, vk::del, vk::process_key}) {
    EXPECT_FALSE(record_typing_key(burst, code, now += 1, 5, true));
  }
  // The 61st character comes at 7105, about six seconds after the first. The five keys before it
  // moved the clock by 1 ms each and left the count at 60.
  EXPECT_TRUE(record_typing_key(burst, 'A', now += 100, 5, true));
  EXPECT_EQ(burst.count, 0u) << "the count starts again";
}

TEST(RecordTypingKey, WindowChangeIneligibleReleaseAndAgeEmptyIt) {
  TypingBurstDetector burst;
  auto fill = [&burst](std::uint64_t start, int keys, std::uint64_t window) {
    for (int i = 0; i < keys; ++i) record_typing_key(burst, 'A', start + i, window, true);
  };
  fill(0, 60, 5);
  // The characters typed in window 5 do not count for window 6; the new key is the first of a new
  // series, hence a count of 1.
  EXPECT_FALSE(record_typing_key(burst, 'A', 100, 6, true)) << "another window starts from one";
  EXPECT_EQ(burst.count, 1u);
  fill(200, 60, 6);
  EXPECT_FALSE(record_typing_key(burst, 'A', 300, 6, false));
  EXPECT_EQ(burst.count, 0u) << "an ineligible release empties the count";
  fill(1000, 60, 6);
  // 60 s after the first of them, the oldest drops out one by one.
  EXPECT_FALSE(record_typing_key(burst, 'A', 61000, 6, true));
  EXPECT_EQ(burst.count, 60u);
  EXPECT_FALSE(record_typing_key(burst, 'A', 50, 6, true)) << "a time earlier than the newest empties it";
  // The clock went back from 61000 to 50, so the ages of the stored times mean nothing any more.
  // They are discarded, and the new key counts as the first.
  EXPECT_EQ(burst.count, 1u);
  // Window 0 stands for no foreground window. The stored count goes and the key itself is not
  // counted either.
  EXPECT_FALSE(record_typing_key(burst, 'A', 60, 0, true));
  EXPECT_EQ(burst.count, 0u) << "no foreground window";
}

TEST_F(Hooks, TypingBurst_CountsOnlyPlainTypingOutsideShortcutModes) {
  bind(R"({"dictate":["Control+K"]})");
  // The candidate carries the id of the window typed in, so this number is what a detected burst
  // returns below.
  core.system.foreground = 42;
  const auto type_61 = [this](std::uint32_t modifier) {
    if (modifier != 0) down(modifier);
    for (int i = 0; i < 61; ++i) tap('A');
    if (modifier != 0) up(modifier);
    // Reads and clears in one step, so a candidate from one round cannot show up as the result of
    // the next.
    return core.hooks.typing_candidate.exchange(0);
  };
  EXPECT_EQ(type_61(0), 42u);
  EXPECT_EQ(type_61(vk::left_shift), 42u) << "Shift still types characters";
  // The modifier stays down for all 61 taps, so each of them is a Control chord and none counts as
  // a typed character.
  EXPECT_EQ(type_61(vk::left_control), 0u) << "Control+A is no typing";
  core.hooks.recorder_active.store(true);
  EXPECT_EQ(type_61(0), 0u);
  core.hooks.recorder_active.store(false);
  bind("{}");
  EXPECT_EQ(type_61(0), 0u) << "without shortcuts there is nothing to hint";
}

TEST_F(Hooks, RecorderEscape_IsConsumedAlone_AndNotWithAModifier) {
  core.hooks.recorder_active.store(true);
  EXPECT_TRUE(tap(vk::escape));
  EXPECT_EQ(core.output.take(), Lines{"recorder_escape"});
  core.hooks.capture_mode.store(true);
  EXPECT_TRUE(tap(vk::escape)) << "also in capture mode";
  EXPECT_EQ(core.output.take(), Lines{"recorder_escape"});
  core.hooks.capture_mode.store(false);
  // Shift is held around the tap, which makes it a chord. The key then goes to the application and
  // no recorder_escape line appears.
  down(vk::left_shift);
  EXPECT_FALSE(tap(vk::escape));
  up(vk::left_shift);
  EXPECT_TRUE(core.output.take().empty());
}

TEST_F(Hooks, ModifierDebugLines_NameTheModifierThatCompletesABinding) {
  bind(R"({"translate":["RightAlt+RightShift"]})");
  down(vk::right_alt);
  down(vk::right_shift);
  up(vk::right_shift);
  up(vk::right_alt);
  // RightAlt alone completes nothing and gives no line; RightShift completes the binding and is
  // the key named. At the first release hotkey_up comes before hotkey, because a modifier-only
  // binding activates when it is let go.
  EXPECT_EQ(core.output.take(), (Lines{"hotkey_debug:phase=pressed key=RightShift kind=modifier mode=translate",
                                       "hotkey_down:translate", "hotkey_up:translate", "hotkey:translate",
                                       "hotkey_debug:phase=released key=RightShift kind=modifier"}));
  EXPECT_EQ(core.system.injections.size(), 1u) << "one mask before the RightAlt release";
}

TEST_F(Hooks, ExceptionDuringAPress_HandsItOn_AndAsksForTheBoundaryReset) {
  bind(R"({"dictate":["Control+K"]})");
  down(vk::left_control);
  // Stands for a failure in the middle of a hook call. Control is pressed beforehand, so the
  // failing step is the one for K.
  core.hooks.system().queries.key_state = [](std::uint32_t) -> std::uint16_t { throw std::runtime_error("x"); };
  const int before = passes;
  // With the step failed, nothing is known about the shortcut, so the key goes to the application
  // instead of vanishing.
  EXPECT_FALSE(down('K'));
  EXPECT_EQ(passes, before + 1);
  EXPECT_EQ(core.system.notices, 1);
  // The hook does not reset itself at this point; it posts a message, and the reset is left to the
  // main thread.
  EXPECT_EQ(core.system.posts.back().first, thread_msg::hook_exception);
  EXPECT_FALSE(HookRuntime::in_hook()) << "the guard leaves the hook";
  EXPECT_TRUE(core.output.take().empty()) << "the failed step changed nothing";
}

TEST_F(Hooks, ExceptionDuringTheReleaseOfAConsumedKey_KeepsItConsumed) {
  bind(R"({"dictate":["Control+K"]})");
  down(vk::left_control);
  ASSERT_TRUE(down('K'));
  // Replaced after the press was consumed, so it is the release, with its hotkey_up line, that
  // runs into the throwing writer.
  core.queue.exchange_writer([](std::string_view) { throw std::runtime_error("pipe"); });
  const int before = passes;
  // The opposite of the failed press: the application never saw K go down, so handing on the
  // release would give it an edge without a partner.
  EXPECT_TRUE(up('K')) << "the release of a consumed press stays consumed";
  EXPECT_EQ(passes, before);
  EXPECT_EQ(core.system.notices, 1);
}

TEST_F(Hooks, ReentrantCall_IsHandedOnWithoutProcessing) {
  bind(R"({"dictate":["K"]})");
  // Pretends that a hook call is already running, as when handling one event leads straight into
  // another.
  HookRuntime::set_in_hook(true);
  const bool consumed = down('K');
  // The flag is static and outlives the fixture, so it is taken back before anything is checked.
  HookRuntime::set_in_hook(false);
  EXPECT_FALSE(consumed);
  EXPECT_TRUE(core.output.take().empty());
  // The nested event left no trace in the key table either, so a later release of K would not be
  // taken for that of a consumed press.
  EXPECT_FALSE(core.hooks.state().keys['K'].down);
}

TEST_F(Hooks, ModifierWhoseReleaseWasLost_IsDroppedAtTheNextPress) {
  bind(R"({"dictate":["K"]})");
  down(vk::left_control);
  // The runtime still holds Control as down while the system reports it up. The two are compared
  // at the next press and the system wins.
  core.system.key_state[vk::left_control] = 0;  // released where the hook could not see it
  // If Control still counted as held, this would be Control+K and not the bound K.
  EXPECT_TRUE(down('K'));
  EXPECT_EQ(core.output.take(), (Lines{"hotkey_down:dictate", "hotkey:dictate"}));
}

TEST_F(Hooks, GenericModifierCodes_AreNormalisedToTheirSide) {
  bind(R"({"dictate":["RightShift+K"],"translate":["RightControl+K"]})");
  // Code and scan code together decide the side: the generic Shift with 0x36 becomes the right one
  // and with 0x2A the left one. For Control the extended flag marks the right key.
  EXPECT_FALSE(key(vk::shift, false, 0, 0x36)) << "modifiers are never consumed";
  EXPECT_TRUE(tap('K'));
  key(vk::shift, true, 0, 0x36);
  EXPECT_FALSE(key(vk::shift, false, 0, 0x2A));
  EXPECT_FALSE(tap('K')) << "the left Shift's scan code is the left Shift";
  key(vk::shift, true, 0, 0x2A);
  key(vk::control, false, kKeyFlagExtended);
  EXPECT_TRUE(tap('K'));
  key(vk::control, true, kKeyFlagExtended);
  // Two complete sequences, one per binding. The round with the left Shift adds nothing, since the
  // first binding asks for the right one.
  EXPECT_EQ(core.output.take(), (Lines{"hotkey_down:dictate", "hotkey:dictate", "hotkey_up:dictate",
                                       "hotkey_down:translate", "hotkey:translate", "hotkey_up:translate"}));
}

TEST_F(Hooks, PasteChordTag_PassesWithoutShortcutsOrTypingInformation) {
  bind(R"({"dictate":["Control+V"]})");
  // The chord equals the bound Control+V. Without the tag check, the paste would trigger the
  // dictate shortcut instead of reaching the application.
  EXPECT_FALSE(key(vk::left_control, false, kKeyFlagInjected, 0, kPasteChordTag));
  EXPECT_FALSE(key('V', false, kKeyFlagInjected, 0, kPasteChordTag));
  EXPECT_FALSE(key('V', true, kKeyFlagInjected, 0, kPasteChordTag));
  EXPECT_FALSE(key(vk::left_control, true, kKeyFlagInjected, 0, kPasteChordTag));
  EXPECT_TRUE(core.output.take().empty());
  EXPECT_EQ(core.hooks.typing_bits.load(), 0u);
}

TEST_F(Hooks, MouseButton_DuplicateAndUnmatchedEdgesKeepTheirRoute) {
  bind(R"({"dictate":["MouseMiddle"]})");
  int mouse_passes = 0;
  core.hooks.system().next_mouse_hook = [&](int, std::uint32_t, const MouseEvent&) {
    ++mouse_passes;
    return std::intptr_t{0};
  };
  auto mouse = [this](std::uint32_t message, std::uint32_t event_time) {
    return core.hooks.mouse_hook_proc(0, message, MouseEvent{0, 0, 0, 0, event_time, 0, 0}) == 1;
  };
  EXPECT_TRUE(mouse(msg::middle_button_down, 10));
  // Time and button equal those of the press before, so it follows the same route and is consumed,
  // but it adds no second hotkey_down line.
  EXPECT_TRUE(mouse(msg::middle_button_down, 10)) << "the same press seen again";
  EXPECT_TRUE(mouse(msg::middle_button_up, 11));
  // The release at 11 already closed the press. This one has no consumed press to follow, so the
  // application gets it.
  EXPECT_FALSE(mouse(msg::middle_button_up, 12)) << "a release without its press is handed on";
  EXPECT_FALSE(mouse(msg::mouse_move, 13));
  // The two are the unmatched release at 12 and the move at 13.
  EXPECT_EQ(mouse_passes, 2);
  EXPECT_EQ(core.output.take(), (Lines{"hotkey_down:dictate", "hotkey:dictate", "hotkey_up:dictate"}));
}

TEST_F(Hooks, MenuMaskThatCannotBeSent_IsReported) {
  struct Case {
    const char* name;
    std::deque<std::uint32_t> accepts;
    Lines lines;
    bool pending;
  };
  // Each number is what one send accepts of the mask's press and release. With 0 nothing went out
  // and nothing has to be undone. With 1 the mask key is down, so its release is tried again: {1,
  // 1} succeeds at the first retry, while {1, 0, 0, 0} fails three times and stays pending.
  const Case cases[] = {
      {"none of two", {0}, {"hotkey_safety:phase=menu_mask_partial sent=0"}, false},
      {"one of two, retry works", {1, 1}, {"hotkey_safety:phase=menu_mask_partial sent=1"}, false},
      {"one of two, retries fail", {1, 0, 0, 0}, {"hotkey_safety:phase=menu_mask_partial sent=1"}, true},
  };
  std::deque<std::uint32_t> accepts;
  core.hooks.system().send_input = [&accepts](std::span<const InjectedKey> inputs) {
    const std::uint32_t accepted =
        accepts.empty() ? 0 : std::min(accepts.front(), static_cast<std::uint32_t>(inputs.size()));
    if (!accepts.empty()) accepts.pop_front();
    return accepted;
  };
  bind(R"({"dictate":["Alt+K"]})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset between cases, because a release still pending from the one before would keep a new
    // mask from being sent.
    core.hooks.state().mask_release_pending = false;
    accepts = c.accepts;
    down(vk::left_alt);
    tap('K');
    // Removes the hotkey lines of the tap, so the comparison after the Alt release sees nothing
    // but the mask's report.
    core.output.take();
    EXPECT_FALSE(up(vk::left_alt)) << "the real Alt release passes whatever happened to the mask";
    EXPECT_EQ(core.output.take(), c.lines);
    EXPECT_EQ(core.hooks.state().mask_release_pending, c.pending);
  }
  // Still pending (every send fails now): no new mask, and a boundary
  // reports it.
  accepts.clear();
  down(vk::left_alt);
  tap('K');
  core.output.take();
  up(vk::left_alt);
  // The earlier case left the mask key down, so the hook tries that release again and reports its
  // failure, instead of a new partial mask.
  EXPECT_EQ(core.output.take(), Lines{"hotkey_safety:phase=menu_mask_release_failed"});
  core.hooks.reset_hook_state("desktop_switch", true);
  // The reset makes its own attempt, and its line carries the reason passed to reset_hook_state,
  // which tells the two failures apart.
  EXPECT_EQ(core.output.take(), Lines{"hotkey_safety:phase=desktop_switch menu_mask_release_failed"});
}

TEST(MainLoopRules, TypingActivityIsReportedOnlyWhenFreshInFrontAndOutsideShortcutModes) {
  // The last two numbers are the current time and the time of the typing: 1999 - 1000 = 999 ms is
  // still fresh, while 2000 - 1000 reaches the limit and is refused.
  EXPECT_TRUE(should_report_typing_activity(false, false, false, true, 5, 5, 1999, 1000));
  EXPECT_FALSE(should_report_typing_activity(false, false, false, true, 5, 5, 2000, 1000)) << "1000 ms or more";
  EXPECT_FALSE(should_report_typing_activity(false, false, false, true, 6, 5, 1001, 1000)) << "not in front";
  EXPECT_FALSE(should_report_typing_activity(false, false, false, false, 5, 5, 1001, 1000)) << "no bindings";
  // The next three lines set one of the leading flags each, with everything else as in the
  // accepted call, so each flag is shown to be enough to suppress the report.
  EXPECT_FALSE(should_report_typing_activity(true, false, false, true, 5, 5, 1001, 1000));
  EXPECT_FALSE(should_report_typing_activity(false, true, false, true, 5, 5, 1001, 1000));
  EXPECT_FALSE(should_report_typing_activity(false, false, true, true, 5, 5, 1001, 1000));
  TypingActivity activity;
  // Zero means that no typing was recorded, so decoding reports failure and the caller has nothing
  // to pass on.
  EXPECT_FALSE(decode_typing_bits(0, activity));
  ASSERT_TRUE(decode_typing_bits(7, activity));
  EXPECT_TRUE(activity.is_enter && activity.is_plain_enter);
}

}  // namespace
}  // namespace travik
