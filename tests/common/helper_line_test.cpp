// travik's line protocol, written and read with its one declaration: every
// kind against its literal wire text, the probe request id rule, and the
// fields a reader refuses.

#include "common/helper_line.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace velmora::helper_line {
namespace {

using C = CommandKind;
using E = EventKind;

// The command lists kind, id, payload, number and flag. What a kind does not put on the wire stays
// empty, zero or false in the row, because the command read back is compared as a whole.
struct CommandCase {
  const char* name;
  Command command;
  std::string wire;
};

// One row per command kind, the text as the protocol spells it.
const std::vector<CommandCase>& command_cases() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for the callers.
  static const std::vector<CommandCase> cases = {
      {"accept_paste_recovery", {C::accept_paste_recovery, "gen-1", "", 0, false}, "accept_paste_recovery\tgen-1"},
      {"dictation_start", {C::dictation_start, "trace-1", "", 0, false}, "dictation_start\ttrace-1"},
      {"dictation_stop", {C::dictation_stop, "trace 1", "", 0, false}, "dictation_stop\ttrace 1"},
      {"dictation_cancel", {C::dictation_cancel, "id-\xc3\xa9", "", 0, false}, "dictation_cancel\tid-\xc3\xa9"},
      {"capture_on", {C::capture_on, "", "", 0, false}, "capture_on"},
      {"capture_off", {C::capture_off, "", "", 0, false}, "capture_off"},
      {"recorder_active_1", {C::recorder_active, "", "", 0, true}, "recorder_active\t1"},
      {"recorder_active_0", {C::recorder_active, "", "", 0, false}, "recorder_active\t0"},
      {"onboarding_active_1", {C::onboarding_active, "", "", 0, true}, "onboarding_active\t1"},
      {"onboarding_active_0", {C::onboarding_active, "", "", 0, false}, "onboarding_active\t0"},
      {"probe_input_target", {C::probe_input_target, "Ab-9", "", 18446744073709551615ull, false},
       "probe_input_target\tAb-9\t18446744073709551615"},
      {"paste", {C::paste, "007", "QQ==", 0, false}, "paste\t007\tQQ=="},
      {"track_correction", {C::track_correction, "", "eyJ9", 0, false}, "track_correction\teyJ9"},
      {"correction_previous_clipboard", {C::correction_previous_clipboard, "g", "0041", 0, false},
       "correction_previous_clipboard\tg\t0041"},
      {"correction_paste_starting_1", {C::correction_paste_starting, "gen-1", "", 0, true},
       "correction_paste_starting\t1\tgen-1"},
      {"correction_paste_starting_0", {C::correction_paste_starting, "gen-1", "", 0, false},
       "correction_paste_starting\t0\tgen-1"},
      {"correction_paste_dispatched", {C::correction_paste_dispatched, "gen-1", "", 0, false},
       "correction_paste_dispatched\tgen-1"},
      {"cancel_correction", {C::cancel_correction, "gen-1", "", 0, false}, "cancel_correction\tgen-1"},
      {"shortcuts", {C::shortcuts, "", "e30=", 0, false}, "shortcuts\te30="},
  };
  return cases;
}

// Each row is checked in both directions against literal text, so a mistake shared by writer and
// reader still shows. The order on the wire need not be that of the struct:
// correction_paste_starting writes its flag before its id, as in "1", tab, "gen-1".
TEST(HelperCommandLine, EveryKindIsWrittenAsItsWireTextAndReadBack) {
  std::set<CommandKind> covered;
  for (const CommandCase& c : command_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_command(c.command), c.wire);
    EXPECT_EQ(parse_command(c.wire), c.command);
    covered.insert(c.command.kind);
  }
  // Goes through the declared table rather than the rows, so a kind added there without a row in
  // command_cases fails here. The lookup by kind must also lead to the entry with the same word.
  for (const CommandSpec& kind_row : command_table()) {
    EXPECT_TRUE(covered.contains(kind_row.kind)) << kind_row.word << " has no row";
    EXPECT_EQ(command_spec(kind_row.kind).word, kind_row.word);
  }
}

// The fields are the strings handed to format_event, in wire order. Digits that belong to the word
// itself are not listed.
struct EventCase {
  const char* name;
  EventKind kind;
  std::vector<std::string> fields;
  std::string wire;
};

// The "ready" row has no fields although its text ends in a tab and 2: that ending is part of the
// fixed word. The bare "ready" is a kind of its own, ready_legacy.
const std::vector<EventCase>& event_cases() {
  static const std::vector<EventCase> cases = {
      {"ready", E::ready, {}, "ready\t2"},
      {"typing_activity", E::typing_activity, {}, "typing_activity"},
      {"hotkey_down", E::hotkey_down, {"dictate"}, "hotkey_down:dictate"},
      {"hotkey", E::hotkey, {"translate"}, "hotkey:translate"},
      {"hotkey_up", E::hotkey_up, {"dictate"}, "hotkey_up:dictate"},
      {"shortcut", E::shortcut, {"LeftControl+MouseX1"}, "shortcut:LeftControl+MouseX1"},
      {"captured", E::captured, {"translate"}, "captured:translate"},
      {"recorder_escape", E::recorder_escape, {}, "recorder_escape"},
      {"hotkey_debug", E::hotkey_debug, {"phase=pressed key=RightAlt kind=modifier mode=dictate"},
       "hotkey_debug:phase=pressed key=RightAlt kind=modifier mode=dictate"},
      {"hotkey_safety", E::hotkey_safety, {"phase=menu_mask_partial sent=1"},
       "hotkey_safety:phase=menu_mask_partial sent=1"},
      {"hotkey_reset", E::hotkey_reset, {"capture-mode-updated"}, "hotkey_reset:capture-mode-updated"},
      {"capture_updated", E::capture_updated, {}, "capture_updated"},
      {"shortcuts_updated", E::shortcuts_updated, {}, "shortcuts_updated"},
      {"shortcuts_empty", E::shortcuts_empty, {}, "shortcuts_empty"},
      {"insert_result", E::insert_result, {"0", "insert_failed"}, "insert_result\t0\tinsert_failed"},
      {"paste_recovery_copy", E::paste_recovery_copy, {"gen-1", "preserved"}, "paste_recovery_copy\tgen-1\tpreserved"},
      {"input_target_capability", E::input_target_capability,
       {"gen-1", "not-editable", "uia-capability", "18446744073709551615", "7"},
       "input_target_capability\tgen-1\tnot-editable\tuia-capability\t18446744073709551615\t7"},
      {"input_focus_status", E::input_focus_status, {"trace-1", "start", "in-textbox", "unchanged", "12"},
       "input_focus_status\ttrace-1\tstart\tin-textbox\tunchanged\t12"},
      {"correction_tracking_status", E::correction_tracking_status,
       {"previous-clipboard-inserted", "observed-content-equals-clipboard", "gen-1"},
       "correction_tracking_status\tprevious-clipboard-inserted\tobserved-content-equals-clipboard\tgen-1"},
      {"correction_tracking_timing", E::correction_tracking_timing, {"snapshot", "35", "gen-1"},
       "correction_tracking_timing\tsnapshot\t35\tgen-1"},
      {"correction_changed", E::correction_changed, {"eyJ9"}, "correction_changed\teyJ9"},
      {"input_observation", E::input_observation, {R"({"generationId":"gen-1"})"},
       R"(input_observation	{"generationId":"gen-1"})"},
      {"ready_legacy", E::ready_legacy, {}, "ready"},
      {"fn_usage_conflict", E::fn_usage_conflict, {}, "fn_usage_conflict"},
      {"event_tap_unavailable", E::event_tap_unavailable, {}, "event_tap_unavailable"},
      {"ask_hotkey", E::ask_hotkey, {}, "ask_hotkey"},
      {"dictate_hotkey", E::dictate_hotkey, {}, "dictate_hotkey"},
      {"paste_delivery_trace", E::paste_delivery_trace, {"free text"}, "paste_delivery_trace\tfree text"},
  };
  return cases;
}

TEST(HelperEventLine, EveryKindIsWrittenAsItsWireTextAndReadBack) {
  std::set<EventKind> covered;
  for (const EventCase& c : event_cases()) {
    SCOPED_TRACE(c.name);
    // These views point into the strings of the static rows, which outlive the loop.
    const std::vector<std::string_view> fields(c.fields.begin(), c.fields.end());
    std::string written;
    // format_event takes its fields as a braced list, whose length is fixed in the source, so each
    // count needs its own call. The rows have 0, 1, 2, 3 or 5 fields, and default stands for 5; a
    // row with 4 would index past the end there and needs its own case first.
    switch (fields.size()) {
      case 0: written = format_event(c.kind); break;
      case 1: written = format_event(c.kind, {fields[0]}); break;
      case 2: written = format_event(c.kind, {fields[0], fields[1]}); break;
      case 3: written = format_event(c.kind, {fields[0], fields[1], fields[2]}); break;
      default: written = format_event(c.kind, {fields[0], fields[1], fields[2], fields[3], fields[4]}); break;
    }
    EXPECT_EQ(written, c.wire);
    const Event read = parse_event(c.wire);
    EXPECT_EQ(read.kind, c.kind);
    const EventSpec& kind_row = event_spec(c.kind);
    EXPECT_EQ(field_count(kind_row.fields), fields.size());
    // An exact kind carries no value to split. For the others, the value is the text after the
    // word and its separator, and splitting it must give back the fields that were written.
    if (kind_row.shape != Shape::exact) {
      EXPECT_EQ(split_fields(read.value), fields);
    }
    covered.insert(c.kind);
  }
  for (const EventSpec& kind_row : event_table()) EXPECT_TRUE(covered.contains(kind_row.kind)) << kind_row.word << " has no row";
}

// What a line of this kind begins with; an exact kind is its whole line.
std::string line_start(std::string_view word, Shape shape) {
  // The separator belongs to the start. With it, "hotkey" becomes "hotkey:", which does not begin
  // "hotkey_down:", although the bare word does begin "hotkey_down". An exact kind gets nothing
  // added.
  std::string start(word);
  if (shape == Shape::fields) start += '\t';
  if (shape == Shape::value) start += ':';
  return start;
}

template <typename Table>
void expect_no_line_of_two_kinds(const Table& table) {
  for (const auto& a : table) {
    // Goes through the pairs in both orders, because the clash test below treats its two sides
    // differently; a row is not held against itself.
    for (const auto& b : table) {
      if (&a == &b) continue;
      // Two exact kinds clash just when they are equal, so "ready" and "ready" with a tab and 2
      // can stand side by side. Once one of the two takes a value or fields, its start must not
      // begin the other's text.
      const std::string start_a = line_start(a.word, a.shape);
      const std::string start_b = line_start(b.word, b.shape);
      // A line of b's that would also begin like a's (or be a's whole line).
      const bool clash = a.shape == Shape::exact ? start_a == start_b || (b.shape != Shape::exact &&
                                                                          start_a.starts_with(start_b))
                                                 : start_b.starts_with(start_a);
      EXPECT_FALSE(clash) << start_a << " / " << start_b;
    }
  }
}

TEST(HelperLineTables, NoLineIsOfTwoKinds) {
  // Commands and events have separate parsers, so a word has to be unambiguous just within its own
  // table.
  expect_no_line_of_two_kinds(command_table());
  expect_no_line_of_two_kinds(event_table());
}

TEST(ProbeRequestId, OneToOneHundredTwentyEightLettersDigitsAndHyphens) {
  struct Case {
    const char* name;
    std::string id;
    bool valid;
  };
  // The lengths 128 and 129 stand on either side of the upper limit. The "nul" row passes its
  // length, because the string would otherwise end at the nul, and its literal is split so that
  // the 1 is not read as part of the octal escape.
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"one", "a", true},
      {"128", std::string(128, 'Z'), true},
      {"129", std::string(129, 'Z'), false},
      {"every class", "AZaz09-", true},
      {"hyphen only", "-", true},
      {"underscore", "gen_1", false},
      {"dot", "gen.1", false},
      {"plus", "gen+1", false},
      {"slash", "gen/1", false},
      {"space", "gen 1", false},
      {"tab", "gen\t1", false},
      {"control", "gen\x1f", false},
      {"nul", std::string("gen\0" "1", 5), false},
      {"non-ASCII letter", "g\xc3\xa9n", false},
      {"stray byte", "gen\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_probe_request_id(c.id), c.valid);
    // travik reads the probe by the same rule.
    const Command read = parse_command("probe_input_target\t" + c.id + "\t5");
    // The target 5 is valid in each row, so the id decides. In the "tab" row the id turns into two
    // fields, which makes three in all, and the line is refused for that.
    EXPECT_EQ(read.kind, c.valid ? C::probe_input_target : C::none);
  }
}

// An expected {} is the default command, the same that a refused line gives, with the kind none.
struct RefusedCase {
  const char* name;
  std::string line;
  Command expected;
};

class ParseCommand : public ::testing::TestWithParam<RefusedCase> {};

// Compares the whole command, so a refused line that still carried an id or a payload would fail
// too.
TEST_P(ParseCommand, ReadsTheFieldsOrRefusesTheLine) { EXPECT_EQ(parse_command(GetParam().line), GetParam().expected); }

// A paste line whose fields cannot be read becomes paste_malformed, while the bare word "paste"
// gives no command. Looser kinds take what they get: correction_paste_starting with "x" reads as
// flag false and no id, and cancel_correction keeps a tab inside its id. The overflow row is one
// past the largest 64-bit number. The length 19 in "cancel_nul" is 16 letters of the word, the
// tab, "a" and the nul, which a plain literal would lose. The four-byte row is valid UTF-8 and is
// accepted, next to the refused sequences.
INSTANTIATE_TEST_SUITE_P(
    Fields, ParseCommand,
    ::testing::Values(
        RefusedCase{"capture_on_with_more", "capture_on now", {}},
        RefusedCase{"recorder_bad_value", "recorder_active\t2", {}},
        RefusedCase{"onboarding_more", "onboarding_active\t1 x", {}},
        RefusedCase{"probe_overflow", "probe_input_target\tAb-9\t18446744073709551616", {}},
        RefusedCase{"probe_sign", "probe_input_target\tid\t+5", {}},
        RefusedCase{"probe_space", "probe_input_target\tid\t5 ", {}},
        RefusedCase{"probe_no_target", "probe_input_target\tid", {}},
        RefusedCase{"probe_empty_target", "probe_input_target\tid\t", {}},
        RefusedCase{"probe_third_field", "probe_input_target\tid\t5\t6", {}},
        RefusedCase{"paste_no_payload", "paste\t12", {C::paste_malformed, "", "", 0, false}},
        RefusedCase{"paste_letter", "paste\t1a\tQQ==", {C::paste_malformed, "", "", 0, false}},
        RefusedCase{"paste_empty_id", "paste\t\tQQ==", {C::paste_malformed, "", "", 0, false}},
        RefusedCase{"paste_prefix_only", "paste", {}},
        RefusedCase{"previous_clipboard_no_hex", "correction_previous_clipboard\tg", {}},
        RefusedCase{"paste_starting_any_rest", "correction_paste_starting\tx", {C::correction_paste_starting, "", "", 0, false}},
        RefusedCase{"cancel_correction_keeps_tabs", "cancel_correction\tg\th", {C::cancel_correction, "g\th", "", 0, false}},
        // Ids that are echoed into event lines refuse every control byte...
        RefusedCase{"recovery_tab", "accept_paste_recovery\tgen\tx", {}},
        RefusedCase{"recovery_cr", "accept_paste_recovery\tgen\rhotkey:dictate", {}},
        RefusedCase{"recovery_escape", "accept_paste_recovery\tgen\x1b", {}},
        RefusedCase{"start_tab", "dictation_start\ta\tb", {}},
        RefusedCase{"stop_unit_separator", "dictation_stop\ta\x1f", {}},
        RefusedCase{"cancel_nul", std::string("dictation_cancel\ta\0", 19), {}},
        // ... and every byte sequence that is not UTF-8.
        RefusedCase{"recovery_stray_byte", "accept_paste_recovery\ta\xff" "b", {}},
        RefusedCase{"start_lone_continuation", "dictation_start\ta\x80", {}},
        RefusedCase{"stop_cut_sequence", "dictation_stop\tid-\xc3", {}},
        RefusedCase{"cancel_overlong_slash", "dictation_cancel\t\xc0\xaf", {}},
        RefusedCase{"start_surrogate", "dictation_start\t\xed\xa0\x80", {}},
        RefusedCase{"start_past_unicode", "dictation_start\t\xf4\x90\x80\x80", {}},
        RefusedCase{"start_four_bytes", "dictation_start\t\xf0\x9f\x98\x80", {C::dictation_start, "\xf0\x9f\x98\x80", "", 0, false}},
        RefusedCase{"unknown", "ping", {}},
        RefusedCase{"word_without_fields", "shortcuts", {}}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// The text after the separator is handed on as it stands: it may be empty, hold an unknown mode or
// contain tabs. Judging it is left to later readers such as parse_insert_result.
TEST(HelperEventLine, OnlyTheWordAndItsSeparatorDecideTheKind) {
  struct Case {
    const char* line;
    EventKind kind;
    std::string_view value;
  };
  // The refused rows come near to a real line: a wrong number or a trailing space after an exact
  // word, a missing separator, a tab where a colon belongs or the reverse, and a word that exists
  // just as a command. They must also leave the value empty.
  const std::vector<Case> cases = {
      {"hotkey_down:", E::hotkey_down, ""},
      {"hotkey_down:Dictate", E::hotkey_down, "Dictate"},
      {"hotkey:dictate\tQQ==\t42\t1.5\t2", E::hotkey, "dictate\tQQ==\t42\t1.5\t2"},
      {"ready\t3", E::none, ""},
      {"ready\t2 ", E::none, ""},
      {"typing_activity now", E::none, ""},
      {"hotkey_down", E::none, ""},
      {"hotkey_down\tdictate", E::none, ""},
      {"insert_result:7", E::none, ""},
      {"capture_on", E::none, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Event read = parse_event(c.line);
    EXPECT_EQ(read.kind, c.kind);
    EXPECT_EQ(read.value, c.value);
  }
}

// Here the id is read as a number, so "007" comes back as 7, whereas the paste command keeps the
// same id as text. Each known status is turned into its word and back, so the two directions
// cannot drift apart.
TEST(InsertResult, AnUnsignedIdAndAKnownStatusOnly) {
  for (PasteStatus status : {PasteStatus::pasted, PasteStatus::paste_not_consumed, PasteStatus::insert_failed,
                             PasteStatus::paste_restore_failed, PasteStatus::clipboard_changed}) {
    const std::string fields = "007\t" + std::string(paste_status_word(status));
    EXPECT_EQ(parse_insert_result(fields), (InsertResult{7, status})) << fields;
  }
  // The largest unsigned 64-bit number is still accepted; the first refused row below is one
  // higher.
  EXPECT_EQ(parse_insert_result("18446744073709551615\tpasted"), (InsertResult{18446744073709551615ull, PasteStatus::pasted}));
  // A sign, an empty or non-numeric id, a status in other case, an unknown status, a third field
  // and a missing status each refuse the whole text rather than give a partial result.
  for (const char* refused : {"18446744073709551616\tpasted", "+7\tpasted", "\tpasted", "x\tpasted", "7\tPasted",
                              "7\tclipboard_copied", "7\tpasted\tmore", "7", ""}) {
    EXPECT_FALSE(parse_insert_result(refused).has_value()) << refused;
  }
}

}  // namespace
}  // namespace velmora::helper_line
