// The focused-input reader over a scripted UI Automation provider.

#include <gtest/gtest.h>

#include "scripted_automation.h"
#include "worker/input_reader.h"

namespace mirelle {
namespace {

using testing::ScriptedAutomation;
using testing::ScriptedElement;
using testing::ScriptedValuePattern;
using testing::text_box;

constexpr std::uint64_t kForeground = 0x20A0;
constexpr std::uint64_t kEditWindow = 0x30B0;

struct FakePlatform {
  std::uint64_t foreground = kForeground;
  std::uint64_t foreground_after_first_look = kForeground;
  int foreground_looks = 0;
  std::u16string class_name = u"Edit";
  std::optional<std::uint64_t> edit_selection;
  int edit_selection_calls = 0;

  ReaderPlatform platform() {
    ReaderPlatform p;
    p.foreground_window = [this] { return foreground_looks++ == 0 ? foreground : foreground_after_first_look; };
    p.process_image_path = [](std::uint32_t pid) {
      return pid == 4242 ? std::u16string(u"C:\\Windows\\System32\\notepad.exe") : std::u16string();
    };
    p.class_name = [this](std::uint64_t) { return class_name; };
    p.edit_selection = [this](std::uint64_t) {
      ++edit_selection_calls;
      return edit_selection;
    };
    p.tick_count_ms = [] { return std::uint64_t{777}; };
    return p;
  }
};

constexpr ReadRequest kBaseline{ReadMode::evidence, true, false};
constexpr ReadRequest kVerification{ReadMode::evidence, false, false};

TEST(InputReader, ReadsTheFocusedTextBox) {
  ScriptedAutomation automation;
  automation.chain = {text_box(u"hello world", 6, 5)};
  FakePlatform fake;
  EditableInputSnapshot s;
  ASSERT_TRUE(read_focused_input_snapshot(&automation, fake.platform(), s, kBaseline));
  EXPECT_EQ(s.text, u"hello world");
  EXPECT_EQ(s.caret, 6);
  EXPECT_EQ(s.selection, 5);
  EXPECT_TRUE(s.coordinates_known);
  EXPECT_EQ(s.source, TextSource::text_pattern);
  EXPECT_EQ(s.write_state, WriteState::writable);
  EXPECT_TRUE(s.confirmed);
  EXPECT_TRUE(s.has_text);
  EXPECT_EQ(s.full_units, 11);
  EXPECT_EQ(s.process_name, "notepad.exe");
  EXPECT_EQ(s.app_name, "");
  EXPECT_EQ(s.element_key, "4242:42:7");
  EXPECT_EQ(s.platform, "windows");
  EXPECT_EQ(s.window_handle, kForeground);
  EXPECT_EQ(s.read_limit, 200000u);
  EXPECT_EQ(s.captured_at, 777u);
  EXPECT_FALSE(s.empty_field);
}

TEST(InputReader, WalksUpPastUnusableElements) {
  struct Case {
    const char* name;
    std::function<void(ScriptedElement&)> spoil;
  };
  const std::vector<Case> cases = {
      {"password box", [](ScriptedElement& e) { e.password = true; }},
      {"password unknown", [](ScriptedElement& e) { e.password = std::nullopt; }},
      {"disabled", [](ScriptedElement& e) { e.enabled = false; }},
      {"no process", [](ScriptedElement& e) { e.process_id = 0; }},
      {"process that cannot be opened", [](ScriptedElement& e) { e.process_id = 99; }},
      {"runtime id unreadable", [](ScriptedElement& e) { e.runtime_id = std::nullopt; }},
      {"runtime id empty", [](ScriptedElement& e) { e.runtime_id.emplace(); }},
      {"no text at all", [](ScriptedElement& e) { e.text.reset(); }},
      {"read-only", [](ScriptedElement& e) { e.text->read_only = true; }},
      {"not focusable", [](ScriptedElement& e) { e.keyboard_focusable = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAutomation automation;
    automation.chain = {text_box(u"secret", 0), text_box(u"parent", 6)};
    c.spoil(automation.chain[0]);
    automation.chain[1].runtime_id = std::vector<std::optional<std::int32_t>>{42, 8};
    FakePlatform fake;
    EditableInputSnapshot s;
    ASSERT_TRUE(read_focused_input_snapshot(&automation, fake.platform(), s, kBaseline));
    EXPECT_EQ(s.text, u"parent");
    EXPECT_EQ(s.element_key, "4242:42:8");
  }
}

TEST(InputReader, GivesUpAfterEightElementsOrWithoutWalker) {
  ScriptedAutomation automation;
  for (int i = 0; i < 8; ++i) {
    automation.chain.push_back(text_box(u"x", 0));
    automation.chain.back().password = true;
  }
  automation.chain.push_back(text_box(u"ninth", 0));
  FakePlatform fake;
  EditableInputSnapshot s;
  EXPECT_FALSE(read_focused_input_snapshot(&automation, fake.platform(), s, kBaseline));
  EXPECT_EQ(s, EditableInputSnapshot{});

  automation.chain.erase(automation.chain.begin() + 1, automation.chain.end() - 1);
  EXPECT_TRUE(read_focused_input_snapshot(&automation, fake.platform(), s, kBaseline));
  automation.has_walker = false;
  EXPECT_FALSE(read_focused_input_snapshot(&automation, fake.platform(), s, kBaseline));
  EXPECT_FALSE(read_focused_input_snapshot(nullptr, fake.platform(), s, kBaseline));
}

TEST(InputReader, CutsLongTextWithoutSplittingASurrogatePair) {
  std::u16string text(200001, u'a');
  ScriptedAutomation automation;
  automation.chain = {text_box(text, 0)};
  FakePlatform fake;
  EditableInputSnapshot s;
  ASSERT_TRUE(read_focused_input_snapshot(&automation, fake.platform(), s, kBaseline));
  EXPECT_EQ(s.text.size(), 200000u);
  EXPECT_EQ(s.full_units, 200001) << "the control's length as reported";

  text[199999] = 0xD83D;
  text[200000] = 0xDE00;
  automation.chain = {text_box(text, 200001)};
  ASSERT_TRUE(read_focused_input_snapshot(&automation, fake.platform(), s, kBaseline));
  EXPECT_EQ(s.text.size(), 199999u);
  EXPECT_EQ(s.caret, -1) << "a caret in the cut-off part stays unknown";
  EXPECT_FALSE(s.coordinates_known);
}

TEST(InputReader, SelectionOfTwoRangesIsUnknown) {
  ScriptedAutomation automation;
  automation.chain = {text_box(u"abcdef", 0)};
  automation.chain[0].text->selection = std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {3, 1}};
  FakePlatform fake;
  EditableInputSnapshot s;
  ASSERT_TRUE(read_focused_input_snapshot(&automation, fake.platform(), s, kBaseline));
  EXPECT_EQ(s.caret, -1);
  EXPECT_EQ(s.selection, -1);
  EXPECT_EQ(fake.edit_selection_calls, 0) << "no native window: no fallback";
}

TEST(InputReader, EditControlFallback) {
  struct Case {
    const char* name;
    std::u16string class_name;
    std::size_t units;
    std::optional<std::uint64_t> em_getsel;
    std::int32_t caret, selection;
  };
  const std::vector<Case> cases = {
      {"edit in other case", u"edit", 6, (4u << 16) | 2u, 2, 2},
      {"rich edit", u"RICHEDIT50W", 6, (3u << 16) | 3u, 3, 0},
      {"other class", u"Scintilla", 6, (4u << 16) | 2u, -1, -1},
      {"65535 units", u"Edit", 65535, (4u << 16) | 2u, -1, -1},
      {"end before start", u"Edit", 6, (1u << 16) | 2u, -1, -1},
      {"end beyond the text", u"Edit", 6, (7u << 16) | 2u, -1, -1},
      {"minus one", u"Edit", 6, std::uint64_t(-1), -1, -1},
      {"hung window", u"Edit", 6, std::nullopt, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAutomation automation;
    automation.chain = {text_box(std::u16string(c.units, u'x'), 0)};
    automation.chain[0].text->selection = std::nullopt;
    automation.chain[0].native_window = kEditWindow;
    automation.chain[0].value = ScriptedValuePattern{std::u16string(c.units, u'x'), false};
    FakePlatform fake;
    fake.class_name = c.class_name;
    fake.edit_selection = c.em_getsel;
    EditableInputSnapshot s;
    ASSERT_TRUE(read_focused_input_snapshot(&automation, fake.platform(), s, kBaseline));
    EXPECT_EQ(s.caret, c.caret);
    EXPECT_EQ(s.selection, c.selection);
    // The fallback's numbers count only when the Value pattern confirms the text.
    EXPECT_EQ(s.coordinates_known, c.caret >= 0);
  }
}

TEST(InputReader, PatternsThatDisagreeAboutWritingMakeItUnknown) {
  ScriptedAutomation automation;
  automation.chain = {text_box(u"abc", 1)};
  automation.chain[0].value = ScriptedValuePattern{u"abc", true};
  FakePlatform fake;
  EditableInputSnapshot s;
  EXPECT_FALSE(read_focused_input_snapshot(&automation, fake.platform(), s, kBaseline));

  automation.chain[0].text->read_only = std::nullopt;  // the Value pattern alone decides
  EXPECT_FALSE(read_focused_input_snapshot(&automation, fake.platform(), s, kVerification));
  automation.chain[0].value->read_only = false;
  ASSERT_TRUE(read_focused_input_snapshot(&automation, fake.platform(), s, kVerification));
  EXPECT_EQ(s.write_state, WriteState::writable);
}

TEST(InputReader, ValuePatternWhenTheTextPatternGivesNothing) {
  ScriptedAutomation automation;
  ScriptedElement element;
  element.text = testing::ScriptedTextPattern{};
  element.text->document = std::nullopt;  // GetText fails
  // Built in place: GCC 12 takes the move of a long text into the optional for a
  // write past a short buffer (-Warray-bounds), which it is not.
  element.value.emplace().value.emplace(200005, u'v');
  element.value->read_only = false;
  automation.chain = {element};
  FakePlatform fake;
  EditableInputSnapshot s;
  ASSERT_TRUE(read_focused_input_snapshot(&automation, fake.platform(), s, kBaseline));
  EXPECT_EQ(s.source, TextSource::value_pattern);
  EXPECT_EQ(s.text.size(), 200000u);
  EXPECT_EQ(s.full_units, 200005);
  EXPECT_EQ(s.caret, -1) << "no selection through the Value pattern";
}

TEST(InputReader, EmptyFieldOnlyInTheBaseline) {
  ScriptedAutomation automation;
  automation.chain = {text_box(u"\uFFFC", 0)};
  automation.chain[0].value = ScriptedValuePattern{u"", false};
  FakePlatform fake;
  EditableInputSnapshot s;
  ASSERT_TRUE(read_focused_input_snapshot(&automation, fake.platform(), s, kBaseline));
  EXPECT_TRUE(s.empty_field);
  ASSERT_TRUE(read_focused_input_snapshot(&automation, fake.platform(), s, kVerification));
  EXPECT_FALSE(s.empty_field);

  automation.chain[0].value->value = u"\uFFFC";  // a real object in the field
  ASSERT_TRUE(read_focused_input_snapshot(&automation, fake.platform(), s, kBaseline));
  EXPECT_FALSE(s.empty_field);

  automation.chain[0].value->value = u"";
  automation.chain[0].control_type = 50020;  // text, not an edit
  ASSERT_TRUE(read_focused_input_snapshot(&automation, fake.platform(), s, kBaseline));
  EXPECT_FALSE(s.empty_field);
}

TEST(InputReader, ForegroundChangeDuringTheReadClearsTheWindow) {
  ScriptedAutomation automation;
  automation.chain = {text_box(u"abc", 1)};
  FakePlatform fake;
  fake.foreground_after_first_look = 0x9999;
  EditableInputSnapshot s;
  ASSERT_TRUE(read_focused_input_snapshot(&automation, fake.platform(), s, kBaseline));
  EXPECT_EQ(s.window_handle, 0u);
  EXPECT_EQ(s.text, u"abc");
}

TEST(InputReader, CorrectionReadNeitherJudgesWritingNorNeedsIt) {
  ScriptedAutomation automation;
  automation.chain = {text_box(u"abc", 1)};
  automation.chain[0].text->read_only = true;
  FakePlatform fake;
  EditableInputSnapshot s;
  ASSERT_TRUE(read_focused_input_snapshot(&automation, fake.platform(), s, {ReadMode::correction, false, true}));
  EXPECT_EQ(s.write_state, WriteState::unknown);
  EXPECT_FALSE(s.confirmed);
  EXPECT_EQ(s.caret, 1);
  ASSERT_TRUE(read_focused_input_snapshot(&automation, fake.platform(), s, {ReadMode::correction, false, false}));
  EXPECT_EQ(s.caret, -1);
}

TEST(InputReader, RuntimeIdKeySkipsUnreadableEntries) {
  ScriptedElement element;
  element.runtime_id = std::vector<std::optional<std::int32_t>>{42, std::nullopt, -3};
  testing::ScriptedElementView view(&element, 0);
  EXPECT_EQ(element_runtime_id_key(view, 17), "17:42:-3");
  element.runtime_id = std::vector<std::optional<std::int32_t>>{std::nullopt};
  EXPECT_EQ(element_runtime_id_key(view, 17), "");
}

}  // namespace
}  // namespace mirelle
