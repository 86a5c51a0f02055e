#pragma once

// The paste chord (Ctrl+V, or Ctrl+Shift+V for WezTerm) sent as injected key
// events, with the rule that no key the chord pressed stays pressed. Pure:
// the key injection and the hold wait are function objects, bound to
// SendInput and a message-pumping wait by worker/paste_dispatch.h, and to
// fakes by the tests.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "worker/outcome.h"

namespace mirelle {

inline constexpr std::uint16_t kVkShift = 0x10;
inline constexpr std::uint16_t kVkControl = 0x11;
inline constexpr std::uint16_t kVkV = 0x56;

// dwExtraInfo of every key the worker injects, so travik's hook passes them.
inline constexpr std::uintptr_t kPasteChordTag = 0x564D5054;

struct KeyStroke {
  std::uint16_t virtual_key = 0;
  bool key_up = false;
  friend bool operator==(const KeyStroke&, const KeyStroke&) = default;
};

// Returns how many of the strokes the system accepted (SendInput's answer)
// and leaves the Windows last error (0 when all went out) for last_error.
using SendKeys = std::function<std::uint32_t(std::span<const KeyStroke>)>;
using WaitMs = std::function<void(std::uint32_t milliseconds)>;

struct KeyInjection {
  SendKeys send_input;
  WaitMs wait_ms;                             // the hold, pumping messages
  std::function<std::uint32_t()> last_error;  // GetLastError after a send
  std::function<void()> clear_last_error;     // SetLastError(0) before a send
  std::function<void()> retry_pause;          // Sleep(1) between key-up retries
};

inline constexpr std::uint32_t kHoldMs = 50;
inline constexpr std::uint32_t kMaxKeyUpRetries = 64;

// Presses the chord's keys, holds them 50 ms, releases exactly the keys that
// went down (last first) and retries short key-up sends up to 64 times. An
// exception out of the hold still releases every key before it continues.
PasteChordReport send_paste_chord(const KeyInjection& injection, PasteShortcut shortcut);

// Ctrl+Shift+V when the file name of the path is wezterm-gui.exe or
// wezterm.exe in any letter case, else Ctrl+V. The path is UTF-16.
PasteShortcut paste_shortcut_for_image(std::u16string_view executable_path);

// The chord report into its part of the outcome.
void apply_chord_report(Outcome& outcome, const PasteChordReport& report);

}  // namespace mirelle
