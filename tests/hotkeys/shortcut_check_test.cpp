/*
 * Checks how typed shortcut texts are normalised, judged and stored. Three table tests feed single
 * texts to normalize_shortcut, is_bindable_shortcut and is_reserved_shortcut; the later tests pass
 * whole settings through register_mode_shortcuts, which cleans the lists and then accepts them or
 * refuses with a message. That call also takes the stored settings, because a reserved shortcut
 * passes when the same mode already had it.
 */
#include <gtest/gtest.h>

#include "hotkeys/hotkeys.h"

namespace velmora::hotkeys {
namespace {

using records::DictationSettings;

// Fills the three lists only, so the single fields such as polish_hotkey keep their defaults
// unless a test sets them afterwards.
DictationSettings with_lists(std::vector<std::string> dictate, std::vector<std::string> translate,
                             std::vector<std::string> ask) {
  DictationSettings settings;
  settings.polish_hotkeys = std::move(dictate);
  settings.translate_hotkeys = std::move(translate);
  settings.ask_hotkeys = std::move(ask);
  return settings;
}

// Acceptance becomes a text too, so a case that wrongly passes shows "(accepted)" against the
// expected message.
std::string refusal(const Result<DictationSettings>& result) {
  return result.has_value() ? std::string("(accepted)") : result.error().message;
}

TEST(NormalizeShortcut, OrdersModifiersByRankAndNamesEveryPart) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Sided and plain modifiers are different parts, so Control+LeftControl keeps both. Empty parts
  // vanish, and of several ordinary keys the last one stays: ctrl+a+b gives Control+B.
  const Case cases[] = {
      {"shift+ctrl+a", "Control+Shift+A"},
      {"RightOption", "RightAlt"},
      {"leftoption+space", "LeftAlt+Space"},
      {" super + alt + return", "Win+Alt+Enter"},
      {"esc", "Esc"},
      {"PageUp", "Pageup"},
      {"mousex1", "MouseX1"},
      {"ctrl+a+b", "Control+B"},
      {"Control++A", "Control+A"},
      // A modifier already present anywhere is dropped, not only right after
      // its equal: travik refuses a binding that names one twice.
      {"Ctrl+Control+A", "Control+A"},
      {"RightAlt+Shift+RightAlt", "RightAlt+Shift"},
      {"Control+LeftControl", "Control+LeftControl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_shortcut(c.input), c.expected);
  }
}

TEST(ShortcutGrammar, AcceptsModifiersMouseButtonsAndKeysAfterModifiers) {
  // A modifier or a mouse button can stand alone, while an ordinary key needs a modifier before
  // it.
  for (const char* entry : {"RightAlt", "LeftControl+LeftShift", "MouseX1", "LeftControl+MouseX2", "Control+M",
                            "Control +A", "Win+Up", "alt+ESC", "RightOption+Space"}) {
    SCOPED_TRACE(entry);
    EXPECT_TRUE(is_bindable_shortcut(entry));
  }
  // The grammar judges the text as typed, not its normalised form: Control++A is refused here
  // although normalize_shortcut turns it into Control+A. A space before the plus is tolerated, one
  // before the key is not.
  for (const char* entry : {"Fn", "Fn+A", "F4", "Control+F4", "A", "Control++A", "Control+", "Control + A", "Function",
                            "Fn+MouseX1", "Control+PageUp", "Control+;", ""}) {
    SCOPED_TRACE(entry);
    EXPECT_FALSE(is_bindable_shortcut(entry));
  }
}

TEST(ReservedShortcuts, TableRowsOnTheNormalisedForm) {
  // Case, order and aliases do not hide a reserved shortcut: Shift+Win+S and ctrl+shift+escape
  // both match.
  for (const char* entry : {"Alt", "Win", "shift", "Control+C", "RightControl+Tab", "Control+0", "LeftAlt+Tab",
                            "Win+3", "Win+V", "Shift+Win+S", "ctrl+shift+escape", "Win+RightControl+Left",
                            "RightControl+RightAlt+Delete", "LeftAlt+LeftShift", "Alt+Shift"}) {
    SCOPED_TRACE(entry);
    EXPECT_TRUE(is_reserved_shortcut(entry));
  }
  // Near misses of the rows above: Alt alone is reserved but RightAlt is free, and Control+0 is
  // reserved but Control+1 is free.
  for (const char* entry : {"RightAlt", "Control+M", "Control+1", "Win+A", "Control+Shift+A", "RightAlt+Shift",
                            "Control+Shift+Esc", "Win+Shift+Up", "RightAlt+Space"}) {
    SCOPED_TRACE(entry);
    EXPECT_FALSE(is_reserved_shortcut(entry));
  }
}

TEST(RegisterModeShortcuts, DefaultsPassAndTheOneShortcutFollowsTheList) {
  DictationSettings next;
  next.show_in_dock = false;
  // This text is in no list, so it must be overwritten by the list's entry.
  next.polish_hotkey = "something else";
  auto result = register_mode_shortcuts(next, DictationSettings{});
  ASSERT_TRUE(result.has_value()) << refusal(result);
  EXPECT_TRUE(result.value().show_in_dock);
  EXPECT_EQ(result.value().polish_hotkey, "RightAlt");
  EXPECT_EQ(result.value().translate_hotkey, "RightAlt+RightShift");
  EXPECT_EQ(result.value().ask_hotkey, "RightAlt+Space");
}

TEST(RegisterModeShortcuts, CleansListsAndKeepsTheUsersTexts) {
  // The empty dictate list is filled from the single field set below. In the translate list the
  // blank entry goes, and " Control+M " goes because it normalises to the same shortcut as ctrl+m;
  // the first spelling stays.
  DictationSettings next = with_lists({}, {"ctrl+m", " Control+M ", "  ", "shift+ctrl+q"}, {"MouseX1"});
  next.polish_hotkey = "RightAlt";
  auto result = register_mode_shortcuts(next, DictationSettings{});
  ASSERT_TRUE(result.has_value()) << refusal(result);
  EXPECT_EQ(result.value().polish_hotkeys, (std::vector<std::string>{"RightAlt"}));
  EXPECT_EQ(result.value().translate_hotkeys, (std::vector<std::string>{"ctrl+m", "shift+ctrl+q"}));
  EXPECT_EQ(result.value().translate_hotkey, "ctrl+m");
  // Only the texts made for the helper are normalised; the stored ones stay as typed.
  EXPECT_EQ(helper_binding_texts(result.value().translate_hotkeys),
            (std::vector<std::string>{"Control+M", "Control+Shift+Q"}));
}

TEST(RegisterModeShortcuts, RefusalsInCheckOrder) {
  struct Case {
    const char* name;
    DictationSettings next;
    DictationSettings stored;
    std::string expected;
  };
  // A blank single field cannot stand in for the empty list, so no dictate shortcut is left.
  DictationSettings blank_dictate = with_lists({}, {"MouseX1"}, {"MouseX2"});
  blank_dictate.polish_hotkey = "  ";
  DictationSettings kept = with_lists({"Control+Shift+T"}, {"MouseX1"}, {"MouseX2"});
  // Duplicates are removed before counting: five translate entries become four, still over three.
  // Grammar messages quote the typed text, conflict messages the normalised one. In the last row
  // Control+C precedes the unsupported F4 and is reported first, so the grammar check does not run
  // over the whole list beforehand.
  const Case cases[] = {
      {"empty dictate", blank_dictate, {}, "语音润色至少需要保留一个快捷键。"},
      {"four translate", with_lists({"RightAlt"}, {"Control+1", "Control+2", "Control+3", "Control+4"}, {"MouseX2"}),
       {}, "翻译最多只能设置3个快捷键。"},
      {"duplicates count once",
       with_lists({"RightAlt"}, {"ctrl+m", "Control+M", "Control+2", "Control+3", "Control+4"}, {"MouseX2"}), {},
       "翻译最多只能设置3个快捷键。"},
      {"grammar", with_lists({"RightAlt", "Control + A"}, {"MouseX1"}, {"MouseX2"}), {},
       "当前平台不支持快捷键：Control + A"},
      {"fn", with_lists({"Fn"}, {"MouseX1"}, {"MouseX2"}), {}, "当前平台不支持快捷键：Fn"},
      {"reserved", with_lists({"Control+C"}, {"MouseX1"}, {"MouseX2"}), {}, "此快捷键已被系统占用，请换一个：Control+C"},
      {"reserved in another mode", with_lists({"RightAlt"}, {"Control+Shift+T"}, {"MouseX2"}), kept,
       "此快捷键已被系统占用，请换一个：Control+Shift+T"},
      {"conflict on ask", with_lists({"RightAlt+Space"}, {"MouseX1"}, {"RightAlt+Space"}), {},
       "快捷键冲突：RightAlt+Space 已被其他模式使用。"},
      {"conflict after normalisation", with_lists({"RightOption+Space"}, {"MouseX1"}, {"RightAlt+Space"}), {},
       "快捷键冲突：RightAlt+Space 已被其他模式使用。"},
      {"grammar before reserved", with_lists({"Control+C", "F4"}, {"MouseX1"}, {"MouseX2"}), {},
       "此快捷键已被系统占用，请换一个：Control+C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(register_mode_shortcuts(c.next, c.stored)), c.expected);
  }
}

TEST(RegisterModeShortcuts, ReservedShortcutTheModeAlreadyHadIsKept) {
  DictationSettings stored = with_lists({"Control+Shift+T"}, {"MouseX1"}, {"MouseX2"});
  // The new spelling differs from the stored one, so the match must be made on the normalised
  // form. The exemption holds per mode: the same shortcut moved to translate is refused in the
  // table above.
  DictationSettings next = with_lists({"control+shift+t", "RightAlt"}, {"MouseX1"}, {"MouseX2"});
  auto result = register_mode_shortcuts(next, stored);
  ASSERT_TRUE(result.has_value()) << refusal(result);
  EXPECT_EQ(result.value().polish_hotkeys, (std::vector<std::string>{"control+shift+t", "RightAlt"}));
}

}  // namespace
}  // namespace velmora::hotkeys
