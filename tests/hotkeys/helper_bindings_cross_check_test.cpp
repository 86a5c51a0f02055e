// Every dictate and translate shortcut the settings accept must be bound by
// travik exactly as velmora reads it: the same modifiers and the same key.
// A shortcut accepted here but refused there would be saved and never fire.

#include <gtest/gtest.h>

#include <cctype>
#include <map>

#include "hotkeys/hotkeys.h"
#include "travik/bindings.h"

namespace velmora::hotkeys {
namespace {

// Holds aliases and sided forms as well as plain names, since the settings may accept several
// spellings for one modifier.
const std::vector<std::string> kModifierWords = {
    "fn",          "function",  "cmd",     "win",          "meta",        "super",     "command",   "alt",
    "option",      "ctrl",      "control", "cmdorctrl",    "commandorcontrol", "shift", "leftalt",  "rightalt",
    "leftoption",  "rightoption", "leftshift", "rightshift", "leftcontrol", "rightcontrol"};
const std::vector<std::string> kKeys = {"a", "Z", "0", "9", "up", "down", "left", "right", "tab", "esc", "escape",
                                        "space", "enter", "return", "delete", "backspace", "mousex1", "mousex2",
                                        "mousemiddle", "F4", "pageup"};

// Alternates case by position, so "shift" becomes "ShIfT" with upper_first and "sHiFt" without.
// The casts to unsigned char are needed because toupper and tolower are undefined for negative
// char values.
std::string mixed_case(const std::string& text, bool upper_first) {
  std::string out = text;
  bool upper = upper_first;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = !upper;
  }
  return out;
}

// Many entries are meant to be refused or to need normalising: repeated modifiers, odd case, stray
// spaces. Each of the 22 modifier words adds 2 entries alone, 42 with the 21 keys and 44 with a
// second modifier, or 88; with the ten fixed ones that makes 1,946.
std::vector<std::string> generated_entries() {
  std::vector<std::string> entries = {"RightAlt", "RightAlt+RightShift", "LeftControl+MouseX1", "RightOption+Space",
                                      "Ctrl+Control+A", "RightAlt+RightAlt", "shift+ctrl+a", "Control+Shift",
                                      "Win+Alt+Enter", "cmdorctrl+shift+k"};
  for (std::size_t i = 0; i < kModifierWords.size(); ++i) {
    const std::string& first = kModifierWords[i];
    entries.push_back(first);
    entries.push_back(mixed_case(first, i % 2 == 0));
    for (const auto& key : kKeys) {
      entries.push_back(first + "+" + key);
      entries.push_back(" " + mixed_case(first, true) + " +" + mixed_case(key, false));
    }
    for (const auto& second : kModifierWords) {
      entries.push_back(first + "+" + second);
      // Taking one key per first modifier keeps the set small; the modulo wraps the last word, at
      // index 21, back to "a".
      entries.push_back(first + " + " + second + "+" + kKeys[i % kKeys.size()]);
    }
  }
  return entries;
}

// What velmora understood: modifier names and the key's name, from the
// normalised form, spelled as travik writes them.
struct Reading {
  std::vector<std::string> modifiers;
  std::string key;
};

// Splits at each plus sign and sorts parts by modifier_rank, where a negative rank means a key.
// "LeftControl+Esc" gives the modifier LeftControl and the key "Escape". A shortcut made of
// modifiers alone leaves the key empty, which is what the test expects when a binding has no key.
Reading velmora_reading(const std::string& normalized) {
  static const std::map<std::string, std::string> kTravikKeyNames = {{"Esc", "Escape"}};
  Reading reading;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = normalized.find('+', start);
    std::string part = normalized.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (modifier_rank(part) >= 0) {
      reading.modifiers.push_back(part);
    } else {
      auto renamed = kTravikKeyNames.find(part);
      reading.key = renamed == kTravikKeyNames.end() ? part : renamed->second;
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return reading;
}

// Each entry is tried once as a dictate and once as a translate shortcut. It goes through the
// settings check, then each text that would be sent to travik is parsed there and compared with
// velmora's reading. Modifiers are compared as lists, so their order must agree too.
TEST(HelperBindingsCrossCheck, EveryAcceptedShortcutBindsWithTheSameModifiersAndKey) {
  std::size_t accepted = 0;
  for (const auto& entry : generated_entries()) {
    for (int mode = 0; mode < 2; ++mode) {
      records::DictationSettings next;
      // Out of the way of every generated entry; ask is never sent.
      next.polish_hotkeys = {"MouseMiddle"};
      next.translate_hotkeys = {"MouseX2"};
      next.ask_hotkeys = {"MouseX1"};
      (mode == 0 ? next.polish_hotkeys : next.translate_hotkeys) = {entry};
      next.ask_hotkeys = {entry == "MouseX1" || entry.find("mousex1") != std::string::npos ? "MouseX2" : "MouseX1"};
      // No generated entry uses Q, so this translate shortcut can't equal the dictate entry under
      // test.
      if (mode == 0) next.translate_hotkeys = {"LeftControl+LeftShift+Q"};
      auto result = register_mode_shortcuts(next, records::DictationSettings{});
      // A refusal by the settings is no failure, as such a shortcut is never saved. The count
      // covers accepted pairs of entry and mode, so one entry can add two.
      if (!result.has_value()) continue;
      ++accepted;
      const auto& list = mode == 0 ? result.value().polish_hotkeys : result.value().translate_hotkeys;
      for (const auto& sent : helper_binding_texts(list)) {
        SCOPED_TRACE("entry \"" + entry + "\" sent as \"" + sent + "\"");
        travik::HotkeyBinding binding;
        // Stops the test at the first refused text, because the comparisons below mean nothing
        // without a parsed binding.
        ASSERT_TRUE(travik::parse_hotkey_binding(mode == 0 ? travik::BindingMode::dictate : travik::BindingMode::translate,
                                                 sent, binding));
        const Reading expected = velmora_reading(sent);
        std::vector<std::string> bound;
        for (auto modifier : binding.modifiers) bound.emplace_back(travik::modifier_name(modifier));
        EXPECT_EQ(bound, expected.modifiers);
        EXPECT_EQ(binding.has_key ? std::string(travik::key_name_for_code(binding.key)) : std::string(), expected.key);
      }
    }
  }
  // The generated set must actually exercise the check.
  EXPECT_GT(accepted, 500u);
}

}  // namespace
}  // namespace velmora::hotkeys
