/*
 * Compares the report lines and JSON of a correction with strings written out in full, so a change
 * in key order, escaping or separators shows at once. An identity and the edited text become JSON,
 * then base64, then the payload of a tab-separated line. The last two tests give the arming code
 * readings from before and after a paste and check its verdict and the tracker it fills.
 */
#include "travik/correction_reports.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/base64.h"
#include "travik/verified_arming.h"

namespace travik {
namespace {

TEST(CorrectionReports, EscapesControlBytesQuotesAndBackslashesOnly) {
  // Bytes 0x08 and 0x0C have short JSON escapes, while 0x01 and 0x1F need the four-digit form in
  // lower case. The slash, 0x7F and the UTF-8 bytes must come through unchanged.
  const CorrectionIdentity identity{"a\"b\\c\td\ne\x01\x08\x0C\r\x1F\x7F/\xE4\xB8\xAD", "POLISH", ""};
  EXPECT_EQ(build_correction_json(identity, u"", 0),
            "{\"generationId\":\"a\\\"b\\\\c\\td\\ne\\u0001\\b\\f\\r\\u001f\x7F/\xE4\xB8\xAD\","
            "\"operationType\":\"POLISH\",\"originalText\":\"\",\"editedText\":\"\",\"editFinishedAt\":0}");
}

TEST(CorrectionReports, CorrectionJsonHasItsKeysInOrder_AndTravelsAsPaddedBase64) {
  const CorrectionIdentity identity{"g\"1", "POLISH", "orig\ttext"};
  // An unpaired surrogate has no UTF-8 form, so 0xD800 comes out as U+FFFD, the bytes EF BF BD.
  // The time is signed, and -5 is printed as it is.
  const std::string json = build_correction_json(identity, u"edited \xD800 \u4e2d", -5);
  EXPECT_EQ(json,
            "{\"generationId\":\"g\\\"1\",\"operationType\":\"POLISH\",\"originalText\":\"orig\\ttext\","
            "\"editedText\":\"edited \xEF\xBF\xBD \xE4\xB8\xAD\",\"editFinishedAt\":-5}");

  // Grow the edited text one unit at a time: every padding length appears.
  std::vector<std::string> endings;
  // One more ASCII unit makes the JSON one byte longer, so three lengths in a row cover the three
  // remainders modulo 3.
  for (char16_t extra = 0; extra < 3; ++extra) {
    const std::u16string edited = u"x" + std::u16string(extra, u'y');
    const std::string line = correction_changed_line(identity, edited, 1700000000000);
    ASSERT_EQ(line.rfind("correction_changed\t", 0), 0u);
    // The tag of 18 characters and its tab make 19.
    const std::string payload = line.substr(19);
    const std::optional<std::string> decoded = velmora::base64::decode(payload);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, build_correction_json(identity, edited, 1700000000000));
    const std::size_t padding = payload.size() - payload.find_last_not_of('=') - 1;
    // A decoded length of 3k+1 needs two padding signs: (3 - 1) % 3 = 2. For a multiple of 3 the
    // outer modulo turns 3 into 0.
    EXPECT_EQ(padding, (3 - decoded->size() % 3) % 3) << decoded->size();
    endings.push_back(std::to_string(padding));
  }
  std::sort(endings.begin(), endings.end());
  EXPECT_EQ(endings, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(CorrectionReports, StatusTimingAndObservationLines) {
  // An empty last field still keeps its tab, so the number of fields stays the same.
  EXPECT_EQ(correction_status_line("skipped", "invalid-request", ""), "correction_tracking_status\tskipped\tinvalid-request\t");
  EXPECT_EQ(correction_timing_line("post-snapshot-start", 0, "g1"), "correction_tracking_timing\tpost-snapshot-start\t0\tg1");

  InputObservationFacts facts;
  facts.generation_id = "g1";
  facts.operation_type = "POLISH";
  facts.reason = "initial-snapshot";
  facts.text_presence = TextPresence::present;
  facts.application_known = facts.element_known = facts.range_located = true;
  facts.available_samples = 2;
  facts.content_length = 11;
  facts.target_hwnd = 4660;
  facts.elapsed_ms = 35;
  EXPECT_EQ(input_observation_line(facts),
            "input_observation\t{\"generationId\":\"g1\",\"operation\":\"POLISH\",\"scope\":\"post-only\","
            "\"diagnosticOnly\":true,\"textPresence\":\"present\",\"reason\":\"initial-snapshot\","
            "\"applicationKnown\":true,\"elementKnown\":true,\"contentComplete\":false,\"rangeLocated\":true,"
            "\"availableSamples\":2,\"contentLength\":11,\"targetHwnd\":4660,\"previousClipboardMatch\":false,"
            "\"elapsedMs\":35}");
}

TEST(CorrectionReports, TextPresenceNeedsAMeaningfulSearch) {
  struct Case {
    bool searched, application, element;
    std::u16string inserted;
    bool found, complete;
    TextPresence presence;
  };
  // A hit proves presence even in an incomplete reading, but a miss proves absence only when the
  // content was complete. Without a search, a known application or a known element, a hit counts
  // for nothing. Line breaks and a zero-width space leave nothing to look for.
  const Case cases[] = {
      {true, true, true, u"hi", true, false, TextPresence::present},
      {true, true, true, u"hi", false, true, TextPresence::not_found},
      {true, true, true, u"hi", false, false, TextPresence::unknown},
      {false, true, true, u"hi", true, true, TextPresence::unknown},
      {true, false, true, u"hi", true, true, TextPresence::unknown},
      {true, true, false, u"hi", true, true, TextPresence::unknown},
      {true, true, true, u"\r\n\u200B", true, true, TextPresence::unknown},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(observed_text_presence(test.searched, test.application, test.element, test.inserted, test.found,
                                     test.complete),
              test.presence);
  }
}

TEST(CorrectionReports, PostSnapshotFinishIsWrittenOnce) {
  std::vector<std::string> lines;
  const LineSink sink = [&](std::string_view line) { lines.emplace_back(line); };
  // Started at 1000 and completed at 1250 gives 250. The second call would give 900 and must add
  // no line.
  PostSnapshotFinishGuard guard("g1", 1000);
  guard.complete(sink, 1250);
  guard.complete(sink, 1900);
  EXPECT_EQ(lines, std::vector<std::string>{"correction_tracking_timing\tpost-snapshot-finish\t250\tg1"});
}

// --- arming from the readings before and after the paste -------------------

TEST(VerifiedArming, ProvesWhereThePasteLanded) {
  // With the caret at 2 and nothing selected, x has to appear right there, in front of the b. A
  // caret of -1 means the position is unknown, and then the number of copies has to grow, as from
  // one to two.
  EXPECT_TRUE(prove_insertion_transition({u"a b", 3}, 2, 0, {u"a xb", 4}, u"x"));
  EXPECT_FALSE(prove_insertion_transition({u"a b", 3}, 2, 0, {u"a b", 3}, u"x")) << "nothing landed";
  EXPECT_FALSE(prove_insertion_transition({u"a b", 3}, 2, 0, {u"xa b", 4}, u"x")) << "landed elsewhere";
  EXPECT_TRUE(prove_insertion_transition({u"x", 1}, -1, -1, {u"x x", 3}, u"x")) << "more copies after";
  EXPECT_FALSE(prove_insertion_transition({u"x x", 3}, -1, -1, {u"x y", 3}, u"x"));
  EXPECT_FALSE(prove_insertion_transition({u"", 0}, -1, -1, {u"\n", 1}, u"\n")) << "nothing but line breaks";

  EditTracker tracker;
  EditEvaluation evaluation;
  // Starts as true so that the refused call is seen to reset it.
  bool predicted = true;
  EXPECT_FALSE(arm_edit_tracker_from_transition(tracker, {u"a b", 3}, 2, 0, {u"a b", 3}, 2, 0, u"x", 0, evaluation,
                                                predicted));
  EXPECT_FALSE(predicted);
  EXPECT_TRUE(arm_edit_tracker_from_transition(tracker, {u"a b", 3}, 2, 0, {u"a xb", 4}, 3, 0, u"x", 0, evaluation,
                                               predicted));
  EXPECT_FALSE(predicted);
  EXPECT_EQ(tracker.prefix, u"a ");
}

TEST(VerifiedArming, ArmsOnTheExpectedText_WhenTheEditorChangedThePaste) {
  EditTracker tracker;
  EditEvaluation evaluation;
  bool predicted = false;
  // The field made the h a capital and added a full stop, so the exact text is not there. The
  // baseline is the earlier reading with the inserted text put in, and the deadline is 500 +
  // 15000.
  ASSERT_TRUE(arm_edit_tracker_from_transition(tracker, {u"Note: ", 6}, 6, 0, {u"Note: Hello world.", 18}, 18, 0,
                                               u"hello world", 500, evaluation, predicted));
  EXPECT_TRUE(predicted);
  EXPECT_EQ(tracker.baseline, u"Note: hello world");
  EXPECT_TRUE(tracker.pending) << "the field's own change is the first edit";
  EXPECT_EQ(tracker.pending_edit, u"Hello world.");
  EXPECT_EQ(tracker.deadline, 15500u);

  EditTracker rewritten;
  EXPECT_FALSE(arm_edit_tracker_predicted(rewritten, {u"Note: ", 6}, 6, 0,
                                          {u"Note: zzzzzzzzzzzzzzzzzzzz", 26}, u"hello world", 500,
                                          evaluation))
      << "a rewrite is no landing";
}

}  // namespace
}  // namespace travik
