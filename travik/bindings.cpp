/*
 * Translates between shortcut texts, key codes and binding records, and decides whether held keys
 * satisfy a binding's modifiers. Reading starts with a scan of the JSON, which yields raw texts
 * per mode; each text is split at plus signs and its tokens are resolved through constant tables
 * into modifiers and at most one key. Writing goes the other way, from held codes back to names
 * joined by plus signs. Apart from the published slot, the functions share nothing but those
 * tables.
 */
#include "travik/bindings.h"

#include <array>
#include <cctype>

#include "travik/key_codes.h"

namespace travik {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for a negative char, which a
// non-ASCII byte can be.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One accepted spelling of a modifier. Several rows may give the same modifier, and token must be
// lower case because it is compared with lowered input.
struct ModifierSpelling {
  std::string_view token;
  Modifier modifier;
};

// No side-specific Win token: "LeftWin" is only ever written, never read.
constexpr std::array<ModifierSpelling, 19> kModifierTokens{{
    {"control", Modifier::control},
    {"ctrl", Modifier::control},
    {"commandorcontrol", Modifier::control},
    {"cmdorctrl", Modifier::control},
    {"leftcontrol", Modifier::left_control},
    {"rightcontrol", Modifier::right_control},
    {"alt", Modifier::alt},
    {"option", Modifier::alt},
    {"menu", Modifier::alt},
    {"leftalt", Modifier::left_alt},
    {"rightalt", Modifier::right_alt},
    {"shift", Modifier::shift},
    {"leftshift", Modifier::left_shift},
    {"rightshift", Modifier::right_shift},
    {"command", Modifier::win},
    {"cmd", Modifier::win},
    {"meta", Modifier::win},
    {"super", Modifier::win},
    {"win", Modifier::win},
}};

// Rows may share a code to give a key a second spelling, such as "esc" beside "escape". Turning a
// code into a name takes the first such row, so their written forms have to agree.
struct NamedKey {
  std::string_view parse_name;  // lower case
  std::uint32_t code;
  std::string_view written;
};

constexpr std::array<NamedKey, 15> kNamedKeys{{
    {"space", vk::space, "Space"},
    {"enter", vk::enter, "Enter"},
    {"return", vk::enter, "Enter"},
    {"tab", vk::tab, "Tab"},
    {"escape", vk::escape, "Escape"},
    {"esc", vk::escape, "Escape"},
    {"backspace", vk::backspace, "Backspace"},
    {"delete", vk::del, "Delete"},
    {"left", vk::left, "Left"},
    {"right", vk::right, "Right"},
    {"up", vk::up, "Up"},
    {"down", vk::down, "Down"},
    {"mousemiddle", vk::middle_button, "MouseMiddle"},
    {"mousex1", vk::x_button1, "MouseX1"},
    {"mousex2", vk::x_button2, "MouseX2"},
}};

// Consulted only when a code is turned into a name; key_code_for_name skips it, so none of these
// names can serve as a binding's key.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 8> kWrittenModifierKeys{{
    {vk::left_shift, "LeftShift"},
    {vk::right_shift, "RightShift"},
    {vk::left_control, "LeftControl"},
    {vk::right_control, "RightControl"},
    {vk::left_alt, "LeftAlt"},
    {vk::right_alt, "RightAlt"},
    {vk::left_win, "LeftWin"},
    {vk::right_win, "RightWin"},
}};

// One character per code so the written form of a letter or digit can be a
// view into static storage.
constexpr std::string_view kAlphanumerics = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Gives held[next] a free modifier that accepts it, then recurses for the rest. Taking the first
// fit is not enough: with modifiers {control, left_control} and both control keys held, control
// first takes the left key and left_control cannot accept the right one. The choice is undone,
// left_control gets the left key and control the right. The caller keeps modifiers within the 16
// entries of used.
bool pair_from(std::span<const Modifier> modifiers, std::span<const std::uint8_t> held,
               std::size_t next, std::array<bool, 16>& used) {
  if (next == held.size()) return true;
  for (std::size_t i = 0; i < modifiers.size(); ++i) {
    if (used[i] || !modifier_token_matches(modifiers[i], held[next])) continue;
    used[i] = true;
    if (pair_from(modifiers, held, next + 1, used)) return true;
    used[i] = false;
  }
  return false;
}

bool contains(const std::vector<Modifier>& list, Modifier m) {
  for (Modifier x : list) {
    if (x == m) return true;
  }
  return false;
}

}  // namespace

// bindings_from_json also uses these words as the JSON keys it looks up, so changing one changes
// what is read from a payload.
std::string_view mode_name(BindingMode mode) {
  switch (mode) {
    case BindingMode::dictate:
      return "dictate";
    case BindingMode::translate:
      return "translate";
    case BindingMode::none:
      break;
  }
  return "";
}

// Each name, once lowered, is also a row of kModifierTokens, so a written modifier can be read
// back.
std::string_view modifier_name(Modifier modifier) {
  switch (modifier) {
    case Modifier::control:
      return "Control";
    case Modifier::left_control:
      return "LeftControl";
    case Modifier::right_control:
      return "RightControl";
    case Modifier::alt:
      return "Alt";
    case Modifier::left_alt:
      return "LeftAlt";
    case Modifier::right_alt:
      return "RightAlt";
    case Modifier::shift:
      return "Shift";
    case Modifier::left_shift:
      return "LeftShift";
    case Modifier::right_shift:
      return "RightShift";
    case Modifier::win:
      return "Win";
  }
  return "";
}

// Starts with an empty list rather than a null pointer, so a reader that loads before the first
// store can still iterate.
BindingSlot::BindingSlot() : slot_(std::make_shared<const HotkeyBindingList>()) {}

std::vector<std::string> split_binding_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  // Blank pieces are dropped, so "Ctrl + + K" gives "Ctrl" and "K". When no plus is left, start
  // moves past the size and the loop ends.
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) plus = text.size();
    std::string_view token = text.substr(start, plus - start);
    while (!token.empty() && is_blank(token.front())) token.remove_prefix(1);
    while (!token.empty() && is_blank(token.back())) token.remove_suffix(1);
    if (!token.empty()) tokens.emplace_back(token);
    start = plus + 1;
  }
  return tokens;
}

Modifier canonical_modifier(std::string_view token) {
  const std::string lower = lower_ascii(token);
  for (const ModifierSpelling& spelling : kModifierTokens) {
    if (spelling.token == lower) return spelling.modifier;
  }
  return Modifier{};
}

std::string_view canonical_modifier_name(std::string_view token) {
  return modifier_name(canonical_modifier(token));
}

// A single letter or digit needs no table, since its virtual-key code equals its upper-case ASCII
// value: "k" gives 75, the same as "K". Other single characters are refused.
std::uint32_t key_code_for_name(std::string_view name) {
  if (name.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(name[0]);
    if (std::isalpha(c)) return static_cast<std::uint32_t>(std::toupper(c));
    if (std::isdigit(c)) return c;
    return 0;
  }
  const std::string lower = lower_ascii(name);
  for (const NamedKey& key : kNamedKeys) {
    if (key.parse_name == lower) return key.code;
  }
  return 0;
}

std::string_view key_name_for_code(std::uint32_t code) {
  if (code >= '0' && code <= '9') return kAlphanumerics.substr(code - '0', 1);
  // Letters follow the ten digits in the string: 'C' gives 10 + 2 = 12, the position of "C".
  if (code >= 'A' && code <= 'Z') return kAlphanumerics.substr(10 + code - 'A', 1);
  for (const NamedKey& key : kNamedKeys) {
    if (key.code == code) return key.written;
  }
  for (const auto& [key_code, written] : kWrittenModifierKeys) {
    if (key_code == code) return written;
  }
  return "";
}

// A modifier without a side accepts the generic code and both sided codes, while a sided one
// accepts only its own. Win has just the two sided codes.
bool modifier_token_matches(Modifier modifier, std::uint32_t code) {
  switch (modifier) {
    case Modifier::control:
      return code == vk::control || code == vk::left_control || code == vk::right_control;
    case Modifier::left_control:
      return code == vk::left_control;
    case Modifier::right_control:
      return code == vk::right_control;
    case Modifier::alt:
      return code == vk::alt || code == vk::left_alt || code == vk::right_alt;
    case Modifier::left_alt:
      return code == vk::left_alt;
    case Modifier::right_alt:
      return code == vk::right_alt;
    case Modifier::shift:
      return code == vk::shift || code == vk::left_shift || code == vk::right_shift;
    case Modifier::left_shift:
      return code == vk::left_shift;
    case Modifier::right_shift:
      return code == vk::right_shift;
    case Modifier::win:
      return code == vk::left_win || code == vk::right_win;
  }
  return false;
}

bool is_modifier_key(std::uint32_t code) {
  // The range test relies on the platform numbering the sided shift, control and alt keys
  // consecutively.
  return code == vk::shift || code == vk::control || code == vk::alt ||
         (code >= vk::left_shift && code <= vk::right_alt) || code == vk::left_win ||
         code == vk::right_win;
}

// Leaves out untouched on failure. The first pass takes leading modifiers; if they use up all
// tokens, the binding has no key. Otherwise the last token must name a key and the rest are
// checked again.
bool parse_hotkey_binding(BindingMode mode, std::string_view text, HotkeyBinding& out) {
  const std::vector<std::string> tokens = split_binding_tokens(text);
  if (tokens.empty()) return false;

  std::vector<Modifier> modifiers;
  std::size_t first_key = 0;
  for (; first_key < tokens.size(); ++first_key) {
    const Modifier modifier = canonical_modifier(tokens[first_key]);
    if (modifier == Modifier{}) break;
    // Duplicates are judged by meaning, not spelling: "Ctrl+Control" is refused, but
    // "Control+LeftControl" holds two distinct modifiers and passes.
    if (contains(modifiers, modifier)) return false;
    modifiers.push_back(modifier);
  }
  if (first_key == tokens.size()) {
    out = HotkeyBinding{mode, 0, false, std::move(modifiers)};
    return true;
  }

  // The key is the last token: anything between the modifiers and it must be
  // a modifier too, so two keys ("A+B", "MouseX1+MouseX2") are refused.
  const std::uint32_t key = key_code_for_name(tokens.back());
  if (key == 0) return false;
  // The first pass has already stored the leading modifiers; without this clear, the loop below
  // would refuse them as duplicates.
  modifiers.clear();
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const Modifier modifier = canonical_modifier(tokens[i]);
    if (modifier == Modifier{} || contains(modifiers, modifier)) return false;
    modifiers.push_back(modifier);
  }
  out = HotkeyBinding{mode, key, true, std::move(modifiers)};
  return true;
}

bool modifiers_match_keys(std::span<const Modifier> modifiers, std::span<const std::uint8_t> held) {
  // Each held code needs its own modifier. Spare modifiers are not refused here: {control, shift}
  // with only left control held still gives true, hence the callers' check of equal counts.
  if (modifiers.size() < held.size()) return false;
  // Ten canonical names exist and a binding holds each at most once.
  if (modifiers.size() > 16) return false;
  std::array<bool, 16> used{};
  return pair_from(modifiers, held, 0, used);
}

std::string format_binding(std::span<const std::uint8_t> held, std::uint32_t key) {
  std::string text;
  auto append = [&text](std::string_view name) {
    if (!text.empty()) text += '+';
    text += name;
  };
  for (std::uint8_t code : held) {
    // Win is written without a side because the parser has no sided token for it. A held code
    // without a name is left out of the text.
    const std::string_view name =
        (code == vk::left_win || code == vk::right_win) ? std::string_view("Win") : key_name_for_code(code);
    if (!name.empty()) append(name);
  }
  if (key != 0) {
    const std::string_view name = key_name_for_code(key);
    // An unnamed key discards the modifiers too; otherwise the result would read as a
    // modifier-only binding.
    if (name.empty()) return "";
    append(name);
  }
  return text;
}

std::vector<std::string> read_json_string_array(std::string_view json, std::string_view key) {
  std::vector<std::string> strings;
  std::string needle;
  needle.reserve(key.size() + 2);
  needle += '"';
  needle += key;
  needle += '"';
  // A plain text search: the first quoted occurrence of the key counts, at whatever depth it
  // stands.
  const std::size_t found = json.find(needle);
  if (found == std::string_view::npos) return strings;
  const std::size_t colon = json.find(':', found + needle.size());
  if (colon == std::string_view::npos) return strings;

  const std::size_t bracket = json.find('[', colon + 1);
  const std::size_t quote = json.find('"', colon + 1);
  // The value is an array only if a bracket comes before the next quote. In
  // "dictate":"Alt+K","translate":["Alt+J"] the quote comes first, so dictate is read as one
  // string and the later bracket is ignored.
  const bool is_array = bracket != std::string_view::npos && (quote == std::string_view::npos || quote > bracket);
  std::size_t end = json.size();
  std::size_t pos = colon + 1;
  if (is_array) {
    const std::size_t close = json.find(']', bracket + 1);
    if (close != std::string_view::npos) end = close;
    pos = bracket + 1;
  }

  for (;;) {
    const std::size_t open = json.find('"', pos);
    if (open == std::string_view::npos || open >= end) break;
    std::string value;
    std::size_t i = open + 1;
    for (; i < end; ++i) {
      const char c = json[i];
      // Handled before the quote test, so an escaped quote becomes part of the value instead of
      // ending it.
      if (c == '\\') {
        if (++i < end) value += json[i];
        continue;
      }
      if (c == '"') break;
      value += c;
    }
    if (!value.empty()) strings.push_back(std::move(value));
    // A lone string ends the scan after one value, and so does a string that reaches the end
    // without its closing quote.
    if (!is_array || i >= end) break;
    pos = i + 1;
  }
  return strings;
}

HotkeyBindingList bindings_from_json(std::string_view json) {
  HotkeyBindingList list;
  // This order fixes the matching order of the list. Nothing is merged across modes, so a text
  // given under both yields two bindings.
  for (BindingMode mode : {BindingMode::dictate, BindingMode::translate}) {
    for (const std::string& text : read_json_string_array(json, mode_name(mode))) {
      HotkeyBinding binding;
      if (parse_hotkey_binding(mode, text, binding)) list.push_back(std::move(binding));
    }
  }
  return list;
}

}  // namespace travik
