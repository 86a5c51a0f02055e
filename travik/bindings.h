#pragma once

// The shortcut vocabulary both hooks share: binding texts such as
// "RightAlt+Space", "Control+Shift" or "LeftControl+MouseX1", parsed into
// HotkeyBinding records, the key names in both directions, the matching of a
// binding's modifiers against held keys, and the formatting of held keys back
// into a binding text (shortcut capture).
//
// Contract: everything here is pure and thread-safe except BindingSlot, whose
// load and store are atomic (a reader sees the whole old or the whole new
// list, and a list lives while any reader holds it).

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace travik {

// The modes velmora binds; none marks "no mode" (an owned press whose
// activation was cleared by a boundary reset, or a capture press).
enum class BindingMode : std::uint8_t { none = 0, dictate, translate };
std::string_view mode_name(BindingMode mode);

// The ten canonical modifier names.
enum class Modifier : std::uint8_t {
  control = 1,
  left_control,
  right_control,
  alt,
  left_alt,
  right_alt,
  shift,
  left_shift,
  right_shift,
  win,
};
std::string_view modifier_name(Modifier modifier);

struct HotkeyBinding {
  BindingMode mode = BindingMode::none;
  std::uint32_t key = 0;  // virtual key of the final key or button; 0 for modifier-only
  bool has_key = false;
  std::vector<Modifier> modifiers;  // written order, distinct

  friend bool operator==(const HotkeyBinding&, const HotkeyBinding&) = default;
};

// Matching order: every dictate binding in array order, then every translate.
using HotkeyBindingList = std::vector<HotkeyBinding>;
using BindingListPtr = std::shared_ptr<const HotkeyBindingList>;

// The published list. Starts empty; only ever replaced as a whole.
class BindingSlot {
 public:
  BindingSlot();
  BindingListPtr load() const { return slot_.load(std::memory_order_acquire); }
  void store(BindingListPtr list) { slot_.store(std::move(list), std::memory_order_release); }

 private:
  std::atomic<BindingListPtr> slot_;
};

std::vector<std::string> split_binding_tokens(std::string_view text);
// Modifier{} (value 0) when the token names no modifier; any letter case.
Modifier canonical_modifier(std::string_view token);
std::string_view canonical_modifier_name(std::string_view token);  // "" when none
std::uint32_t key_code_for_name(std::string_view name);  // 0 when none
std::string_view key_name_for_code(std::uint32_t code);  // "" when none
bool modifier_token_matches(Modifier modifier, std::uint32_t code);
bool is_modifier_key(std::uint32_t code);

// True and `out` filled when `text` is a valid binding.
bool parse_hotkey_binding(BindingMode mode, std::string_view text, HotkeyBinding& out);

// Every held code paired with its own distinct modifier that accepts it
// (backtracking). Callers also require equal counts: then true means exactly
// these modifiers are held.
bool modifiers_match_keys(std::span<const Modifier> modifiers, std::span<const std::uint8_t> held);

// "LeftControl+K", "RightAlt", "Win+K"; "" when nothing can be written or the
// key has no name.
std::string format_binding(std::span<const std::uint8_t> held, std::uint32_t key);

// The strings found for `key` in a JSON text: minimal, not validating (a
// backslash takes the next character literally, nothing else is decoded).
std::vector<std::string> read_json_string_array(std::string_view json, std::string_view key);

// The list a shortcuts payload describes: "dictate" then "translate"; invalid
// texts are skipped, "ask" is never read.
HotkeyBindingList bindings_from_json(std::string_view json);

}  // namespace travik
