#pragma once

// Everything the keyboard and mouse hooks remember between events. It is
// plain, trivially copyable data: the hook step takes it by const reference
// and returns the next state whole, so an exception half-way through an event
// leaves the previous state untouched.
//
// Thread: main thread only (the thread that installed the hooks and runs the
// message loop); nothing here is shared with another thread.

#include <array>
#include <bitset>
#include <cstdint>
#include <span>

#include "travik/bindings.h"

namespace travik {

// Codes above 255 share the last entry.
inline constexpr std::size_t key_index(std::uint32_t code) { return code > 255 ? 255 : code; }

// The route of one key, decided at its press and kept for its repeats and its
// release, so no application sees a release without its press or the reverse.
struct KeyEdge {
  bool down = false;
  bool consumed = false;
  // Send the menu mask before handing this Alt or Win release on.
  bool mask_on_release = false;
  // Set on every entry by a boundary reset: the next press of a key still
  // marked down is a new press (its release was lost), not an auto-repeat.
  bool stale_after_reset = false;
  std::uint32_t press_time = 0;
};

struct ButtonEdge {
  bool down = false;
  bool consumed = false;
  std::uint32_t press_time = 0;
};

// A consumed mouse press waiting for its release. The mode is emptied by a
// boundary reset: the release is still consumed but announces nothing.
struct OwnedButton {
  bool owned = false;
  BindingMode mode = BindingMode::none;
  std::uint32_t press_time = 0;
};

// Button ids equal the buttons' virtual keys: 1 left, 2 right, 4 middle,
// 5 X1, 6 X2; 0 is no button (moves, wheels).
inline constexpr std::size_t kButtonIds = 7;

struct ChordState {
  // Modifier keys held, in press order, without duplicates.
  std::array<std::uint8_t, 16> held{};
  std::uint8_t held_count = 0;
  std::bitset<256> announced;      // "hotkey_debug:phase=pressed" written this chord
  std::bitset<256> consumed_keys;  // presses consumed by an activation or the recorder escape
  std::bitset<256> capture_keys;   // keys already reported while pressed in capture mode
  std::array<BindingMode, 256> active_key_modes{};  // "hotkey_up:" still due; none = no entry
  std::array<OwnedButton, kButtonIds> owned_buttons{};
  bool standalone_cancelled = false;
  bool standalone_candidate = false;
  bool chord_fired = false;
  bool altgr_active = false;

  std::span<const std::uint8_t> held_keys() const { return {held.data(), held_count}; }
  bool is_held(std::uint32_t code) const;
  void add_held(std::uint32_t code);
  void remove_held(std::uint32_t code);
};

// Character keys released in one foreground window: the 61st within 60 s
// makes that window a typing candidate.
struct TypingBurstDetector {
  static constexpr std::uint32_t kCapacity = 61;
  std::array<std::uint64_t, kCapacity> times_ms{};
  std::uint64_t window = 0;
  std::uint32_t head = 0;
  std::uint32_t count = 0;
};

struct HookState {
  std::array<KeyEdge, 256> keys{};
  // Indexed by button id; ids 0 and 3 are never used.
  std::array<ButtonEdge, kButtonIds> buttons{};
  ChordState chord;
  TypingBurstDetector burst;
  // The mask's press went out but its release did not.
  bool mask_release_pending = false;
};

inline bool ChordState::is_held(std::uint32_t code) const {
  for (std::uint8_t i = 0; i < held_count; ++i) {
    if (held[i] == code) return true;
  }
  return false;
}

inline void ChordState::add_held(std::uint32_t code) {
  if (is_held(code) || held_count == held.size()) return;
  held[held_count++] = static_cast<std::uint8_t>(code);
}

inline void ChordState::remove_held(std::uint32_t code) {
  for (std::uint8_t i = 0; i < held_count; ++i) {
    if (held[i] != code) continue;
    for (std::uint8_t j = i; j + 1 < held_count; ++j) held[j] = held[j + 1];
    --held_count;
    return;
  }
}

}  // namespace travik
