#pragma once

// Decisions of the helper's main loop that need no Win32 call of their own.

#include <cstdint>

namespace travik {

struct TypingActivity {
  bool is_enter = false;
  bool is_plain_enter = false;
};

// The bits the keyboard hook exchanged in; false when no typing is pending.
inline bool decode_typing_bits(std::uint32_t bits, TypingActivity& out) {
  if ((bits & 1) == 0) return false;
  out = TypingActivity{(bits & 2) != 0, (bits & 4) != 0};
  return true;
}

// A typing-probe report becomes a "typing_activity" line only while no
// shortcut mode is on, shortcuts exist, the window is still in front and the
// report is fresh (under a second old).
inline bool should_report_typing_activity(bool capture, bool onboarding, bool recorder, bool has_bindings,
                                          std::uint64_t foreground_window, std::uint64_t reported_window,
                                          std::uint64_t now_ms, std::uint64_t reported_ms) {
  return !capture && !onboarding && !recorder && has_bindings && foreground_window == reported_window &&
         now_ms - reported_ms < 1000;
}

}  // namespace travik
