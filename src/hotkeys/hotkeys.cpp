/*
 * Decides which shortcuts the three dictation modes may store. register_mode_shortcuts drives the
 * rest: it cleans each mode's list, then tests every entry for being bindable, reserved and
 * already used, and writes the lists back only when all have passed. normalize_shortcut gives the
 * common form for comparing, and the reserved tables are written in that form, so they match
 * nothing else. The bindable test reads the entry as written, because normalising would hide a
 * surplus key or an empty piece.
 */
#include "hotkeys/hotkeys.h"

#include <algorithm>
#include <array>
#include <set>

#include "common/text.h"

namespace velmora::hotkeys {
namespace {

struct Spelling {
  std::string_view word;
  std::string_view name;
};

// Words are lower case because modifier_name lower-cases its input before comparing. Several words
// share one name, so "cmd+win" collapses to a single "Win", while side names stay distinct from
// the general ones.
constexpr std::array<Spelling, 22> kModifierWords{{
    {"cmd", "Win"},           {"win", "Win"},
    {"meta", "Win"},          {"super", "Win"},
    {"command", "Win"},       {"ctrl", "Control"},
    {"control", "Control"},   {"cmdorctrl", "Control"},
    {"commandorcontrol", "Control"}, {"leftcontrol", "LeftControl"},
    {"rightcontrol", "RightControl"}, {"alt", "Alt"},
    {"option", "Alt"},        {"leftalt", "LeftAlt"},
    {"leftoption", "LeftAlt"}, {"rightalt", "RightAlt"},
    {"rightoption", "RightAlt"}, {"shift", "Shift"},
    {"leftshift", "LeftShift"}, {"rightshift", "RightShift"},
    {"fn", "Fn"},             {"function", "Fn"},
}};

constexpr std::array<std::string_view, 12> kNamedKeys{
    "up", "down", "left", "right", "tab", "esc", "escape", "space", "enter", "return", "delete", "backspace"};
constexpr std::array<std::string_view, 3> kMouseButtons{"mousex1", "mousex2", "mousemiddle"};

// Pointers to members let one loop read and write the same pair of fields for each mode.
struct ModeFields {
  std::string_view display_name;
  std::string records::DictationSettings::*one;
  std::vector<std::string> records::DictationSettings::*list;
};

constexpr std::array<ModeFields, 3> kModes{{
    {"语音润色", &records::DictationSettings::polish_hotkey, &records::DictationSettings::polish_hotkeys},
    {"翻译", &records::DictationSettings::translate_hotkey, &records::DictationSettings::translate_hotkeys},
    {"问答", &records::DictationSettings::ask_hotkey, &records::DictationSettings::ask_hotkeys},
}};

constexpr std::size_t kMaxShortcutsPerMode = 3;

// The returned view points into the table's literals, so it outlives the lower-cased copy; an
// empty view means the piece is no modifier.
std::string_view modifier_name(std::string_view piece) {
  const std::string lower = text::ascii_lower(text::trim_white_space(piece));
  for (const auto& spelling : kModifierWords) {
    if (spelling.word == lower) return spelling.name;
  }
  return {};
}

// Empty pieces are kept: "Ctrl++A" gives "Ctrl", "" and "A", and an empty text gives one empty
// piece. The result therefore has at least one element, which is_bindable_shortcut relies on for
// back() and end() - 1.
std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
}

bool is_mouse_button(std::string_view piece) {
  const std::string lower = text::ascii_lower(piece);
  return std::find(kMouseButtons.begin(), kMouseButtons.end(), lower) != kMouseButtons.end();
}

bool is_plain_key(std::string_view piece) {
  if (piece.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(piece[0]);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  const std::string lower = text::ascii_lower(piece);
  return std::find(kNamedKeys.begin(), kNamedKeys.end(), lower) != kNamedKeys.end();
}

// Capitalises the first letter only, so "backspace" becomes "Backspace"; the mouse names have
// inner capitals and are spelled out. "return" becomes "Enter", so both spellings count as the
// same shortcut.
std::string key_name(std::string_view piece) {
  std::string lower = text::ascii_lower(piece);
  if (lower == "return") return "Enter";
  if (lower == "mousex1") return "MouseX1";
  if (lower == "mousex2") return "MouseX2";
  if (lower == "mousemiddle") return "MouseMiddle";
  if (!lower.empty() && lower[0] >= 'a' && lower[0] <= 'z') lower[0] = static_cast<char>(lower[0] - 'a' + 'A');
  return lower;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), value) != options.end();
}

bool is_control(std::string_view part) { return one_of(part, {"Control", "LeftControl", "RightControl"}); }
bool is_alt(std::string_view part) { return one_of(part, {"Alt", "LeftAlt", "RightAlt"}); }
bool is_shift(std::string_view part) { return one_of(part, {"Shift", "LeftShift", "RightShift"}); }
bool is_key(std::string_view part) { return modifier_rank(part) < 0; }
bool is_letter(std::string_view part) { return part.size() == 1 && part[0] >= 'A' && part[0] <= 'Z'; }
bool is_digit(std::string_view part) { return part.size() == 1 && part[0] >= '0' && part[0] <= '9'; }

// Expects normalised names. Either side of Control counts like the general one: RightControl+C is
// reserved, while Control+M and Control+1 are not.
bool reserved_pair(std::string_view modifier, std::string_view key) {
  if (is_control(modifier)) return key == "Tab" || key == "0" || (is_letter(key) && key != "M");
  if (is_alt(modifier)) return key == "Tab";
  if (modifier == "Win") {
    return one_of(key, {"Up", "Down", "Left", "Right", "Tab"}) || is_digit(key) ||
           (is_letter(key) && std::string_view("DEGHIKLMPRSVX").find(key[0]) != std::string_view::npos);
  }
  return false;
}

// Relies on the modifiers being in rank order: "Shift+Ctrl+T" arrives as Control, Shift, T, so the
// reverse order needs no case of its own.
bool reserved_triple(std::string_view first, std::string_view second, std::string_view key) {
  if (is_control(first) && is_shift(second)) return one_of(key, {"N", "R", "T", "Escape", "Delete", "Tab"});
  if (is_alt(first) && is_shift(second)) return key == "Tab";
  if (first == "Win" && is_shift(second)) return one_of(key, {"S", "M", "Left", "Right"});
  if (first == "Win" && is_control(second)) return one_of(key, {"D", "Left", "Right"});
  return false;
}

}  // namespace

bool is_shortcut_modifier(std::string_view piece) { return !modifier_name(piece).empty(); }

bool is_fn_modifier(std::string_view piece) { return modifier_name(piece) == "Fn"; }

// Takes normalised names only: "ctrl" gives -1 and would pass for a key.
int modifier_rank(std::string_view part) {
  if (part == "Win") return 0;
  if (is_control(part)) return 1;
  if (is_alt(part)) return 2;
  if (is_shift(part)) return 3;
  if (part == "Fn") return 4;
  return -1;
}

std::string normalize_shortcut(std::string_view shortcut) {
  std::vector<std::string> modifiers;
  std::string key;
  for (std::string_view piece : split_pieces(shortcut)) {
    piece = text::trim_white_space(piece);
    if (piece.empty()) continue;
    const std::string_view modifier = modifier_name(piece);
    if (modifier.empty()) {
      // A later key replaces an earlier one, so "A+B" becomes "B"; is_bindable_shortcut is what
      // refuses such an entry.
      key = key_name(piece);
    } else if (std::find(modifiers.begin(), modifiers.end(), modifier) == modifiers.end()) {
      modifiers.emplace_back(modifier);
    }
  }
  // Ranking makes "Shift+Ctrl+A" and "Ctrl+Shift+A" the same text, "Control+Shift+A".
  std::stable_sort(modifiers.begin(), modifiers.end(),
                   [](const std::string& a, const std::string& b) { return modifier_rank(a) < modifier_rank(b); });
  std::string out;
  for (const auto& modifier : modifiers) {
    if (!out.empty()) out += '+';
    out += modifier;
  }
  if (!key.empty()) {
    if (!out.empty()) out += '+';
    out += key;
  }
  return out;
}

bool is_bindable_shortcut(std::string_view entry) {
  const std::vector<std::string_view> pieces = split_pieces(entry);
  auto plain_modifier = [](std::string_view piece) { return is_shortcut_modifier(piece) && !is_fn_modifier(piece); };
  // An entry of modifiers alone is bindable unless Fn is among them.
  if (std::all_of(pieces.begin(), pieces.end(), [](std::string_view p) { return is_shortcut_modifier(p); })) {
    return std::none_of(pieces.begin(), pieces.end(), [](std::string_view p) { return is_fn_modifier(p); });
  }
  const bool leading_plain = std::all_of(pieces.begin(), pieces.end() - 1, plain_modifier);
  if (is_mouse_button(pieces.back())) return leading_plain;
  // With a single piece leading_plain is true because there is nothing to test. That lets a lone
  // "MouseX1" through above, and the size test here is what refuses a lone "A".
  return pieces.size() >= 2 && leading_plain && is_plain_key(pieces.back());
}

bool is_reserved_shortcut(std::string_view shortcut) {
  const std::string normalized = normalize_shortcut(shortcut);
  // Entries must be spelled as normalize_shortcut writes them, in rank order; "Shift+Alt" here
  // would never match. This set covers what the pair and triple tests cannot: modifiers without a
  // key, and Control with Alt and Delete.
  static const std::set<std::string, std::less<>> kWhole = {
      "Alt",       "Win",          "Shift",       "Control",           "LeftAlt",
      "LeftShift", "RightShift",   "LeftControl", "RightControl",      "Alt+Shift",
      "LeftAlt+LeftShift",         "Control+Alt+Delete",               "LeftControl+LeftAlt+Delete",
      "RightControl+RightAlt+Delete"};
  if (kWhole.contains(normalized)) return true;
  const std::vector<std::string_view> parts = split_pieces(normalized);
  // Combinations with a key and three or more modifiers match neither test and are not reserved.
  if (parts.size() == 2 && is_key(parts[1])) return reserved_pair(parts[0], parts[1]);
  if (parts.size() == 3 && is_key(parts[2])) return reserved_triple(parts[0], parts[1], parts[2]);
  return false;
}

std::vector<std::string> effective_mode_shortcuts(const std::vector<std::string>& list, const std::string& one) {
  // Only an empty list falls back to the single shortcut; a list of blanks does not, and gives an
  // empty result.
  const std::vector<std::string> source = list.empty() ? std::vector<std::string>{one} : list;
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& entry : source) {
    const std::string_view trimmed = text::trim_white_space(entry);
    if (trimmed.empty()) continue;
    if (!seen.insert(normalize_shortcut(trimmed)).second) continue;
    out.emplace_back(trimmed);
  }
  return out;
}

// Works on its own copy of the settings, so a refusal leaves the caller's untouched.
Result<records::DictationSettings> register_mode_shortcuts(records::DictationSettings next,
                                                         const records::DictationSettings& stored) {
  next.show_in_dock = true;
  std::array<std::vector<std::string>, 3> effective;
  std::array<std::set<std::string>, 3> kept_reserved;
  for (std::size_t mode = 0; mode < kModes.size(); ++mode) {
    effective[mode] = effective_mode_shortcuts(next.*kModes[mode].list, next.*kModes[mode].one);
    for (const auto& entry : effective_mode_shortcuts(stored.*kModes[mode].list, stored.*kModes[mode].one)) {
      // Kept per mode and normalised: a mode may respell its stored "Ctrl+A" as "control+a", but
      // another mode cannot take it over on that ground.
      if (is_reserved_shortcut(entry)) kept_reserved[mode].insert(normalize_shortcut(entry));
    }
  }
  std::set<std::string> used;
  for (std::size_t mode = 0; mode < kModes.size(); ++mode) {
    const std::string name(kModes[mode].display_name);
    if (effective[mode].empty()) return make_error(ErrorCode::invalid_argument, name + "至少需要保留一个快捷键。");
    // Counted after repeats were dropped, so four entries of which two are equal still pass.
    if (effective[mode].size() > kMaxShortcutsPerMode) {
      return make_error(ErrorCode::invalid_argument,
                        name + "最多只能设置" + std::to_string(kMaxShortcutsPerMode) + "个快捷键。");
    }
    for (const auto& entry : effective[mode]) {
      if (!is_bindable_shortcut(entry)) return make_error(ErrorCode::invalid_argument, "当前平台不支持快捷键：" + entry);
      const std::string normalized = normalize_shortcut(entry);
      if (is_reserved_shortcut(entry) && !kept_reserved[mode].contains(normalized)) {
        return make_error(ErrorCode::invalid_argument, "此快捷键已被系统占用，请换一个：" + entry);
      }
      // Repeats within a mode are already gone, so a failed insert means an earlier mode holds the
      // shortcut.
      if (!used.insert(normalized).second) {
        return make_error(ErrorCode::invalid_argument, "快捷键冲突：" + entry + " 已被其他模式使用。");
      }
    }
  }
  for (std::size_t mode = 0; mode < kModes.size(); ++mode) {
    // The first entry is copied before the list is moved away; it exists because empty lists were
    // refused above.
    next.*kModes[mode].one = effective[mode].front();
    next.*kModes[mode].list = std::move(effective[mode]);
  }
  return next;
}

// Gives one text per entry in the same order, dropping nothing: "option+ctrl+a" becomes
// "Control+Alt+A".
std::vector<std::string> helper_binding_texts(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& entry : list) out.push_back(normalize_shortcut(entry));
  return out;
}

}  // namespace velmora::hotkeys
