// The protocol-5 line format: velmora parses these lines, so the key order,
// the number forms and the hex of the previous clipboard text are fixed.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "worker/protocol.h"

namespace mirelle {
namespace {

// Collects every quoted run of letters and digits that is directly followed by a colon, in order
// of appearance and with repeats kept. Comparing the result with a fixed list therefore catches a
// missing, extra, moved or doubled key. String values are passed over because a comma or brace
// follows them, and since no JSON is parsed, a bare fragment of a line works as well as a whole
// one.
std::vector<std::string> keys_of(const std::string& line) {
  std::vector<std::string> keys;
  const std::regex key("\"([A-Za-z0-9]+)\":");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), key); it != std::sregex_iterator(); ++it) {
    keys.push_back((*it)[1]);
  }
  return keys;
}

// The order matters as much as the names, because the tests compare whole vectors. A key added to
// the line has to be added here at the same place, and in the exact literal of
// TargetMissingLineIsExactly.
const std::vector<std::string> kOutcomeKeys = {
    "protocol", "event", "status", "sent", "read", "restored", "readerPid", "targetPid", "targetRead",
    "targetInserted", "foreignRead", "firstReadFormat", "lastReadFormat", "renderCount", "lastReaderPid",
    "keyDownSent", "keyUpSent", "expectedKeyEvents", "pasteShortcut", "keyUpCleanupSent", "sendError",
    "keyUpCleanupAttempts", "unreleasedPasteKeys", "targetChanged", "restoreReason", "snapshotFormat",
    "snapshotReason", "snapshotError", "snapshotSkipped", "snapshotBytes", "snapshotFormats", "snapshotMs",
    "restoreMs", "cancelled", "phase", "elapsedMs"};

// These keys come after the last outcome key, elapsedMs, and only when evidence is passed to
// format_event_line.
const std::vector<std::string> kEvidenceKeys = {
    "inputEvidence", "inputEvidencePrepared", "inputBeforeSource", "inputBeforeWriteState",
    "inputBeforeUnits", "inputBeforeCaret", "inputBeforeSelection", "inputBeforeCoordinatesKnown",
    "inputBeforeConfirmed", "inputAfterSource", "inputAfterWriteState", "inputAfterUnits",
    "inputAfterCaret", "inputAfterSelection", "inputAfterCoordinatesKnown", "inputAfterConfirmed",
    "inputAfterSamples"};

TEST(EventLine, TargetMissingLineIsExactly) {
  Outcome o;
  o.status = Status::target_missing;
  o.phase = Phase::target;
  // The two numbers are the target pid and the elapsed time: 0 comes out as "targetPid":0 and 3 as
  // "elapsedMs":3. The other values come from a default Outcome, so expectedKeyEvents is 4 even
  // though no key was sent.
  EXPECT_EQ(format_event_line(Event::complete, o, 0, 3, nullptr),
            "{\"protocol\":5,\"event\":\"complete\",\"status\":\"target_missing\",\"sent\":0,\"read\":false,"
            "\"restored\":false,\"readerPid\":0,\"targetPid\":0,\"targetRead\":false,\"targetInserted\":false,"
            "\"foreignRead\":false,\"firstReadFormat\":0,\"lastReadFormat\":0,\"renderCount\":0,"
            "\"lastReaderPid\":0,\"keyDownSent\":0,\"keyUpSent\":0,\"expectedKeyEvents\":4,"
            "\"pasteShortcut\":\"ctrl_v\",\"keyUpCleanupSent\":0,\"sendError\":0,\"keyUpCleanupAttempts\":0,"
            "\"unreleasedPasteKeys\":0,\"targetChanged\":false,\"restoreReason\":\"not_requested\","
            "\"snapshotFormat\":0,\"snapshotReason\":\"none\",\"snapshotError\":0,\"snapshotSkipped\":0,"
            "\"snapshotBytes\":0,\"snapshotFormats\":0,\"snapshotMs\":0,\"restoreMs\":0,\"cancelled\":false,"
            "\"phase\":\"target\",\"elapsedMs\":3}\n");
}

TEST(EventLine, EvidenceKeysFollowTheOutcomeKeysInOrder) {
  Outcome o;
  InputEvidenceView e;
  e.evidence_kind = 2;
  e.before_source = 1;
  e.after_source = 2;
  e.before_caret = -1;
  e.after_caret = 7;
  const std::string line = format_event_line(Event::read, o, 42, 10, &e);
  // The expected order is built by joining the two lists, so an evidence key written among the
  // outcome keys fails here even if all names are present.
  std::vector<std::string> expected = kOutcomeKeys;
  expected.insert(expected.end(), kEvidenceKeys.begin(), kEvidenceKeys.end());
  EXPECT_EQ(keys_of(line), expected);
  EXPECT_NE(line.find("\"inputEvidence\":\"full_value_transition\""), std::string::npos);
  EXPECT_NE(line.find("\"inputBeforeSource\":\"text_pattern\""), std::string::npos);
  EXPECT_NE(line.find("\"inputAfterSource\":\"value_pattern\""), std::string::npos);
  EXPECT_NE(line.find("\"inputBeforeCaret\":-1"), std::string::npos) << "carets are signed";
  EXPECT_NE(line.find("\"inputAfterCaret\":7"), std::string::npos);
  EXPECT_EQ(line.back(), '\n');
  // A null evidence pointer leaves the evidence keys out altogether; they are not written with
  // default values.
  EXPECT_EQ(keys_of(format_event_line(Event::read, o, 42, 10, nullptr)), kOutcomeKeys);
}

TEST(EventLine, EvidenceKeysAloneAreTheLinesOwnTail) {
  Outcome o;
  InputEvidenceView e;
  e.evidence_kind = 1;
  e.after_caret = 17;
  const std::string keys = format_input_evidence(e);
  // rfind with position 0 can match only at the very start, so this is a prefix check. The
  // fragment begins with a comma because it is appended after an existing key.
  ASSERT_EQ(keys.rfind(",\"inputEvidence\":\"preserved_text\",", 0), 0u) << keys;
  EXPECT_EQ(keys_of(keys), kEvidenceKeys);
  const std::string line = format_event_line(Event::read, o, 42, 10, &e);
  // The 2 stands for the closing brace and the newline. Taking that many characters more than the
  // fragment from the end shows that the event line carries the same fragment, with nothing after
  // it but those two.
  EXPECT_EQ(line.substr(line.size() - keys.size() - 2), keys + "}\n");
}

TEST(EventLine, LargeAndSignedNumbersAreWrittenPlain) {
  Outcome o;
  // 134217728 is 128 * 1024 * 1024, and 4294967295 is the largest 32-bit unsigned value, which
  // would show as -1 if it were formatted as signed.
  o.snapshot_bytes = 134217728ull;
  o.reader_pid = 4294967295u;
  o.restore_ms = -1;
  const std::string line = format_event_line(Event::complete, o, 7, -2, nullptr);
  // The comma in the searched text ends the number, so extra digits, a fraction or an exponent
  // would make the search fail.
  EXPECT_NE(line.find("\"snapshotBytes\":134217728,"), std::string::npos);
  EXPECT_NE(line.find("\"readerPid\":4294967295,"), std::string::npos);
  EXPECT_NE(line.find("\"restoreMs\":-1,"), std::string::npos);
  EXPECT_NE(line.find("\"targetPid\":7,"), std::string::npos);
}

TEST(EventLine, ClipboardContextHasOnlyItsHex) {
  EXPECT_EQ(format_clipboard_context_line("006100620063"),
            "{\"protocol\":5,\"event\":\"clipboard_context\",\"textUtf16Hex\":\"006100620063\"}\n");
  // Empty hex still writes the key with an empty string, so the line keeps its shape.
  EXPECT_EQ(format_clipboard_context_line(""),
            "{\"protocol\":5,\"event\":\"clipboard_context\",\"textUtf16Hex\":\"\"}\n");
  EXPECT_EQ(format_ready_line(), "{\"protocol\":5,\"event\":\"ready\"}\n");
}

TEST(Utf16ToHex, EncodesUpToTheTerminator) {
  struct Case {
    const char* name;
    std::u16string units;  // as the clipboard block holds them, terminator included or not
    std::size_t count;
    std::string expected;
  };
  // The explicit length 4 keeps the terminator in the string; built from the literal alone, it
  // would stop before the null and hold 3 units.
  const std::u16string abc(u"abc\0", 4);
  const std::vector<Case> cases = {
      {"abc", abc, 4, "006100620063"},
      {"count beyond the block's text", abc, 4, "006100620063"},
      {"no terminator inside the count", u"abc", 3, ""},
      {"empty text", std::u16string(1, u'\0'), 1, ""},
      {"zero count", abc, 0, ""},
      {"surrogates and high units", std::u16string(u"\xD83D\xDE00\xFFFF\0", 4), 4, "d83dde00ffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count bounds the search for the terminator: "abc" with count 3 has none in reach and
    // gives an empty string, not the three units. Each unit before the terminator becomes four
    // lowercase digits, high byte first, and surrogates are written as they stand, so 0xD83D gives
    // d83d.
    EXPECT_EQ(utf16_to_hex(c.units.data(), c.count), c.expected);
  }
  EXPECT_EQ(utf16_to_hex(nullptr, 4), "");
}

TEST(Utf16ToHex, StopsAtTwentyThousandUnits) {
  std::u16string text(20000, u'x');
  text.push_back(u'\0');
  // 20000 units of four digits each make 80000 characters; the terminator is not counted in the
  // limit.
  EXPECT_EQ(utf16_to_hex(text.data(), text.size()).size(), 80000u);
  std::u16string longer(20001, u'x');
  longer.push_back(u'\0');
  // One unit too many gives an empty result, not a text cut off at the limit.
  EXPECT_EQ(utf16_to_hex(longer.data(), longer.size()), "");
}

}  // namespace
}  // namespace mirelle
