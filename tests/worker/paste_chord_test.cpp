// The paste chord never leaves a key pressed: a fake SendInput that accepts
// only part of what it gets, and a hold that throws.

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <vector>

#include "worker/paste_chord.h"

namespace mirelle {
namespace {

// Accepts, call by call, at most the scripted number of strokes (everything
// once the script is used up, or nothing with never_accept_after_script).
struct FakeKeyboard {
  std::deque<std::uint32_t> accept;
  bool never_accept_after_script = false;
  std::vector<std::vector<KeyStroke>> calls;
  std::vector<std::uint32_t> waits;
  int pauses = 0;
  bool hold_throws = false;
  std::uint32_t error = 0;

  KeyInjection injection() {
    KeyInjection k;
    k.send_input = [this](std::span<const KeyStroke> strokes) -> std::uint32_t {
      calls.emplace_back(strokes.begin(), strokes.end());
      std::uint32_t n = static_cast<std::uint32_t>(strokes.size());
      if (!accept.empty()) {
        n = std::min(n, accept.front());
        accept.pop_front();
      } else if (never_accept_after_script) {
        n = 0;
      }
      error = n < strokes.size() ? 5 : 0;  // ERROR_ACCESS_DENIED, as a blocked injection gives
      return n;
    };
    k.wait_ms = [this](std::uint32_t ms) {
      waits.push_back(ms);
      if (hold_throws) throw std::runtime_error("hold");
    };
    k.last_error = [this] { return error; };
    k.clear_last_error = [this] { error = 0; };
    k.retry_pause = [this] { ++pauses; };
    return k;
  }
};

const KeyStroke kCtrlDown{kVkControl, false}, kCtrlUp{kVkControl, true};
const KeyStroke kShiftDown{kVkShift, false}, kShiftUp{kVkShift, true};
const KeyStroke kVDown{kVkV, false}, kVUp{kVkV, true};

TEST(PasteChord, FullChordIsTwoCallsWithTheHoldBetween) {
  FakeKeyboard keyboard;
  const PasteChordReport report = send_paste_chord(keyboard.injection(), PasteShortcut::ctrl_v);
  ASSERT_EQ(keyboard.calls.size(), 2u);
  EXPECT_EQ(keyboard.calls[0], (std::vector<KeyStroke>{kCtrlDown, kVDown}));
  EXPECT_EQ(keyboard.calls[1], (std::vector<KeyStroke>{kVUp, kCtrlUp}));
  EXPECT_EQ(keyboard.waits, std::vector<std::uint32_t>{50});
  EXPECT_EQ(report, (PasteChordReport{2, 2, 0, 4, PasteShortcut::ctrl_v, 0, 0, 0}));
}

TEST(PasteChord, CtrlShiftVReleasesInReverseOrder) {
  FakeKeyboard keyboard;
  const PasteChordReport report = send_paste_chord(keyboard.injection(), PasteShortcut::ctrl_shift_v);
  ASSERT_EQ(keyboard.calls.size(), 2u);
  EXPECT_EQ(keyboard.calls[0], (std::vector<KeyStroke>{kCtrlDown, kShiftDown, kVDown}));
  EXPECT_EQ(keyboard.calls[1], (std::vector<KeyStroke>{kVUp, kShiftUp, kCtrlUp}));
  EXPECT_EQ(report.expected_key_events, 6u);
  EXPECT_EQ(report.key_down_sent + report.key_up_sent, 6u);
}

TEST(PasteChord, OnlyFirstKeyDownAccepted_ReleasesItWithoutHold) {
  FakeKeyboard keyboard;
  keyboard.accept = {1};
  const PasteChordReport report = send_paste_chord(keyboard.injection(), PasteShortcut::ctrl_v);
  EXPECT_TRUE(keyboard.waits.empty());
  ASSERT_EQ(keyboard.calls.size(), 2u);
  EXPECT_EQ(keyboard.calls[1], std::vector<KeyStroke>{kCtrlUp});
  EXPECT_EQ(report.key_down_sent, 1u);
  EXPECT_EQ(report.key_up_sent, 1u);
  EXPECT_EQ(report.send_error, 5u);
  EXPECT_EQ(report.unreleased_paste_keys, 0u);
  EXPECT_EQ(report.key_down_sent + report.key_up_sent, 2u);
}

TEST(PasteChord, NoKeyDownAccepted_SendsNothingMore) {
  FakeKeyboard keyboard;
  keyboard.accept = {0};
  const PasteChordReport report = send_paste_chord(keyboard.injection(), PasteShortcut::ctrl_v);
  EXPECT_EQ(keyboard.calls.size(), 1u);
  EXPECT_EQ(report.key_down_sent, 0u);
  EXPECT_EQ(report.send_error, 5u);
}

TEST(PasteChord, KeyUpsRecoveredOnFirstRetry_CountAsCleanup) {
  FakeKeyboard keyboard;
  keyboard.accept = {2, 0};
  const PasteChordReport report = send_paste_chord(keyboard.injection(), PasteShortcut::ctrl_v);
  EXPECT_EQ(report.key_up_sent, 0u);
  EXPECT_EQ(report.key_up_cleanup_sent, 2u);
  EXPECT_EQ(report.key_up_cleanup_attempts, 1u);
  EXPECT_EQ(report.unreleased_paste_keys, 0u);
  EXPECT_EQ(report.key_down_sent + report.key_up_sent, 2u) << "retries are not counted in sent";
  EXPECT_EQ(keyboard.pauses, 0);
}

TEST(PasteChord, PartialKeyUpRetriesFromTheFirstOwedKey) {
  FakeKeyboard keyboard;
  keyboard.accept = {3, 1, 0, 2};
  const PasteChordReport report = send_paste_chord(keyboard.injection(), PasteShortcut::ctrl_shift_v);
  ASSERT_EQ(keyboard.calls.size(), 4u);
  EXPECT_EQ(keyboard.calls[2], (std::vector<KeyStroke>{kShiftUp, kCtrlUp}));
  EXPECT_EQ(keyboard.calls[3], (std::vector<KeyStroke>{kShiftUp, kCtrlUp}));
  EXPECT_EQ(report.key_up_sent, 1u);
  EXPECT_EQ(report.key_up_cleanup_sent, 2u);
  EXPECT_EQ(report.key_up_cleanup_attempts, 2u);
  EXPECT_EQ(keyboard.pauses, 1);
  EXPECT_EQ(report.unreleased_paste_keys, 0u);
}

TEST(PasteChord, KeyUpsNeverAccepted_ReportsWhatStaysPressed) {
  FakeKeyboard keyboard;
  keyboard.accept = {2};
  keyboard.never_accept_after_script = true;
  const PasteChordReport report = send_paste_chord(keyboard.injection(), PasteShortcut::ctrl_v);
  EXPECT_EQ(report.key_up_cleanup_attempts, 64u);
  EXPECT_EQ(report.unreleased_paste_keys, 2u);
  EXPECT_EQ(report.send_error, 5u);
  EXPECT_EQ(keyboard.calls.size(), 2u + 64u);
}

TEST(PasteChord, HoldThatThrowsStillReleasesEveryKey) {
  FakeKeyboard keyboard;
  keyboard.hold_throws = true;
  EXPECT_THROW(send_paste_chord(keyboard.injection(), PasteShortcut::ctrl_v), std::runtime_error);
  ASSERT_EQ(keyboard.calls.size(), 2u);
  EXPECT_EQ(keyboard.calls[1], (std::vector<KeyStroke>{kVUp, kCtrlUp}));
}

TEST(PasteShortcut, WezTermGetsCtrlShiftV) {
  struct Case {
    std::u16string path;
    PasteShortcut expected;
  };
  const std::vector<Case> cases = {
      {u"C:\\Program Files\\WezTerm\\WezTerm-GUI.EXE", PasteShortcut::ctrl_shift_v},
      {u"D:/tools/wezterm.exe", PasteShortcut::ctrl_shift_v},
      {u"wezterm-gui.exe", PasteShortcut::ctrl_shift_v},
      {u"C:\\Windows\\notepad.exe", PasteShortcut::ctrl_v},
      {u"C:\\wezterm.exe\\other.exe", PasteShortcut::ctrl_v},
      {u"wezterm", PasteShortcut::ctrl_v},
      {u"", PasteShortcut::ctrl_v},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paste_shortcut_for_image(c.path), c.expected);
  }
}

}  // namespace
}  // namespace mirelle
