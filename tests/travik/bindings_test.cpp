/*
 * Pins down how shortcut text becomes bindings and how held keys become text again. Some tests
 * read a single binding, split at plus signs, into modifiers and at most one key; others pair
 * modifiers with the keys held down. The last ones pick string lists out of the settings JSON and
 * turn them into an ordered binding list, in which an entry that does not fit the grammar is
 * skipped as a whole.
 */
#include "travik/bindings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "travik/key_codes.h"

namespace travik {
namespace {

// A key of 0 stands for a binding of modifiers alone. Modifiers are listed in the order written;
// for an invalid row neither field is compared.
struct ParseCase {
  const char* text;
  bool valid;
  std::uint32_t key;
  std::vector<Modifier> modifiers;
};

class ParseBinding : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseBinding, ReadsTheGrammar) {
  const ParseCase& c = GetParam();
  HotkeyBinding binding;
  ASSERT_EQ(parse_hotkey_binding(BindingMode::dictate, c.text, binding), c.valid);
  if (!c.valid) return;
  EXPECT_EQ(binding.mode, BindingMode::dictate);
  EXPECT_EQ(binding.key, c.key);
  EXPECT_EQ(binding.has_key, c.key != 0);
  EXPECT_EQ(binding.modifiers, c.modifiers);
}

// Spaces around parts, letter case and empty parts do not matter: "ctrl++k" is Control and K. A
// binding takes one key at most, so "A+B" fails, and a modifier may appear once, so
// "Ctrl+Control+A" fails because both words name the same one.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseBinding,
    ::testing::Values(
        ParseCase{"CommandOrControl+Shift+L", true, 0x4C, {Modifier::control, Modifier::shift}},
        ParseCase{"RightAlt+RightShift", true, 0, {Modifier::right_alt, Modifier::right_shift}},
        ParseCase{"Control+Shift", true, 0, {Modifier::control, Modifier::shift}},
        ParseCase{"MouseX2", true, vk::x_button2, {}},
        ParseCase{" leftcontrol + mousex1 ", true, vk::x_button1, {Modifier::left_control}},
        ParseCase{"ctrl++k", true, 0x4B, {Modifier::control}},
        ParseCase{"Super+return", true, vk::enter, {Modifier::win}},
        ParseCase{"option+esc", true, vk::escape, {Modifier::alt}},
        ParseCase{"7", true, '7', {}},
        // Overlapping names are distinct canonical modifiers.
        ParseCase{"Control+LeftControl+A", true, 'A', {Modifier::control, Modifier::left_control}},
        ParseCase{"MouseLeft", false, 0, {}},
        ParseCase{"MouseRight", false, 0, {}},
        ParseCase{"MouseX3", false, 0, {}},
        ParseCase{"WheelUp", false, 0, {}},
        ParseCase{"Fn+MouseMiddle", false, 0, {}},
        ParseCase{"MouseX1+MouseX2", false, 0, {}},
        ParseCase{"F5", false, 0, {}},
        ParseCase{"LeftWin+K", false, 0, {}},
        ParseCase{"A+B", false, 0, {}},
        ParseCase{"Ctrl+Control+A", false, 0, {}},
        ParseCase{"Alt+Menu", false, 0, {}},
        ParseCase{"", false, 0, {}},
        ParseCase{" + ", false, 0, {}}));

TEST(KeyNames, RoundTripForEveryBindableKey) {
  for (const char* name : {"A", "Z", "0", "9", "Space", "Enter", "Tab", "Escape", "Backspace", "Delete", "Left",
                           "Right", "Up", "Down", "MouseMiddle", "MouseX1", "MouseX2"}) {
    EXPECT_EQ(key_name_for_code(key_code_for_name(name)), name);
  }
  // Generic modifier codes and keys outside the vocabulary have no name.
  for (std::uint32_t code : {vk::shift, vk::control, vk::alt, vk::f5, std::uint32_t{0xBA}, vk::left_button}) {
    EXPECT_EQ(key_name_for_code(code), "") << code;
  }
}

TEST(ModifiersMatchKeys, PairsEachHeldKeyWithItsOwnName) {
  using M = std::vector<Modifier>;
  using H = std::vector<std::uint8_t>;
  const auto match = [](const M& modifiers, const H& held) { return modifiers_match_keys(modifiers, held); };
  // Backtracking: Control first takes LeftControl, then LeftControl has
  // nothing left unless it tries again.
  EXPECT_TRUE(match({Modifier::control, Modifier::left_control}, {vk::left_control, vk::right_control}));
  EXPECT_TRUE(match({Modifier::control, Modifier::left_control}, {vk::right_control, vk::left_control}));
  // Neither list's order counts: the right Shift, held first, pairs with the second name.
  EXPECT_TRUE(match({Modifier::control, Modifier::shift}, {vk::right_shift, vk::left_control}));
  EXPECT_FALSE(match({Modifier::left_control}, {vk::right_control}));
  EXPECT_FALSE(match({Modifier::control}, {vk::left_control, vk::left_shift})) << "fewer names than held keys";
  EXPECT_TRUE(match({Modifier::win}, {vk::right_win}));
}

TEST(FormatBinding, WritesHeldKeysInPressOrder) {
  const std::vector<std::uint8_t> win{vk::left_win};
  const std::vector<std::uint8_t> control{vk::left_control};
  const std::vector<std::uint8_t> alt_shift{vk::right_alt, vk::left_shift};
  // The left Windows key is written without a side, while the Control, Alt and Shift keys below
  // keep theirs.
  EXPECT_EQ(format_binding(win, 'K'), "Win+K");
  EXPECT_EQ(format_binding(control, vk::f5), "") << "a key without a name cannot be written";
  // A key of 0 means no key; with nothing held either, the text is empty.
  EXPECT_EQ(format_binding({}, 0), "");
  EXPECT_EQ(format_binding(control, vk::x_button1), "LeftControl+MouseX1");
  EXPECT_EQ(format_binding(alt_shift, 0), "RightAlt+LeftShift");
}

TEST(ReadJsonStringArray, IsMinimalAndLenient) {
  // Empty strings are left out, so three entries give two.
  EXPECT_EQ(read_json_string_array(R"({"dictate":["A","","B"]})", "dictate"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(read_json_string_array(R"({"dictate":"RightAlt"})", "dictate"), std::vector<std::string>{"RightAlt"});
  EXPECT_EQ(read_json_string_array(R"({"dictate":["a\"b","c\\d","\u0041"]})", "dictate"),
            (std::vector<std::string>{"a\"b", "c\\d", "u0041"}));
  EXPECT_TRUE(read_json_string_array("{}", "dictate").empty());
  EXPECT_TRUE(read_json_string_array(R"({"dictate":[]})", "dictate").empty());
  // The array ends at its first "]", even one inside a string.
  EXPECT_EQ(read_json_string_array(R"({"dictate":["x]y","z"]})", "dictate"), std::vector<std::string>{"x"});
}

TEST(BindingsFromJson, DictateFirst_AskIgnored_InvalidSkipped) {
  // Of six entries three remain: F5 is not a bindable key, Ctrl+Control+A repeats a modifier, and
  // the ask list is not used. The dictate entries come first although translate stands first in
  // the text.
  const HotkeyBindingList list = bindings_from_json(
      R"({"translate":["MouseX2","F5"],"ask":["Alt+Space"],"dictate":["MouseMiddle","Ctrl+Control+A","RightAlt"]})");
  // Fatal, because the lines below index the list.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].mode, BindingMode::dictate);
  EXPECT_EQ(list[0].key, vk::middle_button);
  EXPECT_EQ(list[1].mode, BindingMode::dictate);
  // RightAlt is a modifier alone, so the binding has no key.
  EXPECT_FALSE(list[1].has_key);
  EXPECT_EQ(list[2].mode, BindingMode::translate);
  EXPECT_EQ(list[2].key, vk::x_button2);
  EXPECT_TRUE(bindings_from_json("{}").empty());
}

}  // namespace
}  // namespace travik
