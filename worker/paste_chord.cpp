#include "worker/paste_chord.h"

#include <algorithm>
#include <array>

#include "worker/text_convert.h"

namespace mirelle {
namespace {

struct ChordKeys {
  std::array<KeyStroke, 3> downs{};
  std::array<KeyStroke, 3> ups{};
  std::uint32_t count = 0;
};

ChordKeys chord_keys(PasteShortcut shortcut) {
  ChordKeys keys;
  std::array<std::uint16_t, 3> order{kVkControl, kVkShift, kVkV};
  if (shortcut == PasteShortcut::ctrl_v) order = {kVkControl, kVkV, 0};
  keys.count = shortcut == PasteShortcut::ctrl_shift_v ? 3 : 2;
  for (std::uint32_t i = 0; i < keys.count; ++i) keys.downs[i] = {order[i], false};
  return keys;
}

// Sends the key-ups still owed, from the first one not yet accepted, until all
// are out or the retries are used up. Plain 1 ms pauses: a key that stays
// down would make every later key of the user a chord, so this must not wait
// on messages that might never come.
void retry_key_ups(const KeyInjection& injection, std::span<const KeyStroke> ups,
                   std::uint32_t accepted, PasteChordReport& report) {
  while (accepted < ups.size() && report.key_up_cleanup_attempts < kMaxKeyUpRetries) {
    ++report.key_up_cleanup_attempts;
    injection.clear_last_error();
    const std::uint32_t owed = static_cast<std::uint32_t>(ups.size()) - accepted;
    const std::uint32_t sent = std::min(injection.send_input(ups.subspan(accepted)), owed);
    accepted += sent;
    report.key_up_cleanup_sent += sent;
    if (accepted == ups.size()) break;
    if (std::uint32_t error = injection.last_error(); error != 0) report.send_error = error;
    injection.retry_pause();
  }
  report.unreleased_paste_keys = static_cast<std::uint32_t>(ups.size()) - accepted;
}

}  // namespace

PasteChordReport send_paste_chord(const KeyInjection& injection, PasteShortcut shortcut) {
  ChordKeys keys = chord_keys(shortcut);
  const std::uint32_t k = keys.count;
  PasteChordReport report;
  report.expected_key_events = 2 * k;
  report.paste_shortcut = shortcut;

  injection.clear_last_error();
  report.key_down_sent = injection.send_input(std::span<const KeyStroke>(keys.downs.data(), k));
  if (report.key_down_sent != k) report.send_error = injection.last_error();
  if (report.key_down_sent == 0) return report;  // nothing is down

  // Release exactly the keys that went down, the last one pressed first.
  const std::uint32_t n = std::min(report.key_down_sent, k);
  for (std::uint32_t i = 0; i < n; ++i) keys.ups[i] = {keys.downs[n - 1 - i].virtual_key, true};
  const std::span<const KeyStroke> ups(keys.ups.data(), n);

  if (n == k) {
    try {
      injection.wait_ms(kHoldMs);
    } catch (...) {
      retry_key_ups(injection, ups, 0, report);
      throw;
    }
  }

  injection.clear_last_error();
  report.key_up_sent = std::min(injection.send_input(ups), n);
  if (report.key_up_sent < n) {
    report.send_error = injection.last_error();
    retry_key_ups(injection, ups, report.key_up_sent, report);
  } else {
    report.unreleased_paste_keys = 0;
  }
  return report;
}

PasteShortcut paste_shortcut_for_image(std::u16string_view path) {
  const std::u16string_view name = path_file_name(path);
  if (equals_ignoring_ascii_case(name, u"wezterm-gui.exe") || equals_ignoring_ascii_case(name, u"wezterm.exe")) {
    return PasteShortcut::ctrl_shift_v;
  }
  return PasteShortcut::ctrl_v;
}

void apply_chord_report(Outcome& outcome, const PasteChordReport& report) {
  static_cast<PasteChordReport&>(outcome) = report;
}

}  // namespace mirelle
