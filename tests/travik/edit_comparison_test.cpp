/*
 * Covers how an edit made after a paste is recognized. Text is normalized so that line breaks and
 * zero-width units do not count, and the inserted text is located in the field. Arming a tracker
 * stores what stands before and after it together with a deadline. Later readings are evaluated
 * against that, and an acceptable change is held as the pending edit until it is taken. The
 * acceptance rules decide which differences are small enough to be a correction.
 */
#include "travik/edit_comparison.h"

#include <gtest/gtest.h>

#include <string>

namespace travik {
namespace {

TEST(Punctuation, TableHoldsCategoryPOfUnicode16PlusU10ED0) {
  // 199 ranges, 856 code points: count them through the lookup itself.
  std::size_t points = 0, ranges = 0;
  bool previous = false;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool punctuation = is_punctuation(c);
    points += punctuation;
    // A range starts where punctuation follows a code point that is none, so two table rows that
    // touch would count as one and miss the total of 199.
    ranges += punctuation && !previous;
    previous = punctuation;
  }
  EXPECT_EQ(points, 856u);
  EXPECT_EQ(ranges, 199u);
  for (char32_t c : {U'!', U',', U'.', U'\u00BF', U'\u2014', U'\u3002', U'\U00010ED0', U'\U0001E95F'}) {
    EXPECT_TRUE(is_punctuation(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {U'a', U' ', U'$', U'+', U'\u00A0', U'\U0001F600'}) {
    EXPECT_FALSE(is_punctuation(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(Normalization, DropsOnlyTheRemovableUnitsAndMapsTheRest) {
  const NormalizedText normalized = normalize_text(u"a\r\nb\u200Bc\uFEFF\u00A0");
  EXPECT_EQ(normalized.text, u"abc\u00A0");
  // Each kept unit remembers its raw offset: b stands at 3 behind CR and LF, and c at 5 behind the
  // zero-width space.
  EXPECT_EQ(normalized.index, (std::vector<std::uint64_t>{0, 3, 5, 7}));
  // The line feed is raw unit 1000 and y is 1001. Since y is missing, the text was cut before the
  // line feed was dropped; a cut at 1000 after the removal would have let y in.
  EXPECT_EQ(normalize_for_comparison(std::u16string(999, u'x') + u"\nyz"), std::u16string(999, u'x'));
  EXPECT_EQ(to_code_points(u"a\U0001F600\xD800z"), (std::vector<char32_t>{U'a', 0x1F600, 0xD800, U'z'}));
  // A low surrogate before a high one is no pair, and the high one at the end has no partner, so
  // both stay as they are.
  EXPECT_EQ(to_code_points(std::u16string(1, char16_t(0xDC00)) + u"\xD83D"), (std::vector<char32_t>{0xDC00, 0xD83D}));
}

struct LocateCase {
  const char* name;
  std::u16string field;
  std::u16string inserted;
  // Start of the selection, or the caret when nothing is selected; -1 when unknown.
  std::int64_t caret;
  std::int64_t selection;
  bool located;
  TextRange range;
  // May be true without a location: two copies and no caret leave no way to tell which was pasted.
  bool found_anywhere;
};

TEST(LocateInsertedText, FindsTheInsertedTextByCaretRawOrNormalizedSearch) {
  // In the CR LF case 16 normalized units match, but the range covers 18 raw ones because it
  // includes the CR and LF between the lines. At caret 6 the match of b, CR, LF, c and d starts at
  // 1 and has 5 units, so it ends at the caret.
  const std::vector<LocateCase> cases = {
      {"caret right behind it", u"hello world", u"world", 11, 0, true, {6, 5}, true},
      {"selected after the paste", u"hello", u"hello", 0, 5, true, {0, 5}, true},
      {"twice without a caret", u"hello hello", u"hello", -1, -1, false, {}, true},
      {"CR LF where LF was inserted", u"x line one\r\nline two y", u"line one\nline two", -1, -1, true, {2, 18}, true},
      {"normalized at the caret", u"ab\r\ncd!", u"b\ncd", 6, 0, true, {1, 5}, true},
      {"absent", u"hello", u"bye", 5, 0, false, {}, false},
      {"empty inserted text", u"hello", u"", 0, 0, false, {}, false},
      {"only removable units inserted", u"a\n\nb", u"\r", -1, -1, false, {}, false},
      {"raw twice, normalized once is still ambiguous", u"ab ab", u"ab", -1, -1, false, {}, true},
  };
  for (const LocateCase& test : cases) {
    SCOPED_TRACE(test.name);
    TextRange range;
    bool found_anywhere = false;
    EXPECT_EQ(locate_inserted_text(test.field, test.inserted, test.caret, test.selection, range, found_anywhere),
              test.located);
    if (test.located) {
      EXPECT_EQ(range, test.range);
    }
    EXPECT_EQ(found_anywhere, test.found_anywhere);
  }
}

// Arms at time 1000, which puts the deadline at 16000. The check is an EXPECT because a gtest
// ASSERT returns without a value and cannot stand in a function that has a result.
EditTracker armed(const std::u16string& field, const std::u16string& inserted, std::int64_t caret,
                  std::int64_t selection = 0) {
  EditTracker tracker;
  bool found = false;
  EXPECT_TRUE(arm_edit_tracker(tracker, field, inserted, caret, selection, 1000, found));
  return tracker;
}

TEST(EditTracker, ArmsWithPrefixSuffixAndDeadline_AndExtendsIt) {
  EditTracker tracker = armed(u"hello world", u"world", 11);
  EXPECT_EQ(tracker.prefix, u"hello ");
  EXPECT_EQ(tracker.suffix, u"");
  EXPECT_EQ(tracker.deadline, 16000u);
  EXPECT_TRUE(tracker.field_non_empty);

  EditTracker long_suffix = armed(u"ab" + std::u16string(300, u'z'), u"ab", 2);
  EXPECT_EQ(long_suffix.suffix.size(), 256u);

  EditTracker unchanged;
  bool found = true;
  EXPECT_FALSE(arm_edit_tracker(unchanged, u"hello", u"bye", 5, 0, 1000, found));
  EXPECT_TRUE(unchanged.baseline.empty());

  // From 15000 the intact text gets 2000 more, past the earlier 16000. The evaluation then makes a
  // pending edit, and the same call gives 15000.
  extend_tracker_deadline(tracker, 15000);
  EXPECT_EQ(tracker.deadline, 17000u) << "activity while the text is still intact: 2 s";
  evaluate_edit(tracker, u"hello word", 15000);
  extend_tracker_deadline(tracker, 15000);
  EXPECT_EQ(tracker.deadline, 30000u) << "the user is editing it: 15 s";
}

struct EvaluateCase {
  const char* name;
  std::u16string field;
  std::u16string inserted;
  std::int64_t caret;
  std::u16string current;
  bool valid;
  bool pending;
  std::u16string pending_edit;
  std::string reason;  // the diagnostic's first word
};

TEST(EvaluateEdit, ReportsCandidatesAndRejections) {
  // Eight line feeds make this 18 raw units but 10 normalized ones. In the case with two ENDs the
  // first leaves 10 normalized units and the second 15, so the first is nearer; by raw length it
  // would be the second, with 16 against 18 rather than 11.
  const std::u16string m = u"abcde\n\n\n\n\n\n\n\nfghij";
  const std::vector<EvaluateCase> cases = {
      {"one letter removed", u"hello world", u"hello world", 11, u"hello word", true, true, u"hello word",
       "reason=candidate"},
      {"punctuation only", u"hello world", u"hello world", 11, u"hello, world.", true, true, u"hello, world.",
       "reason=candidate"},
      {"text still there", u"hello world", u"hello world", 11, u"hello world again", true, false, u"",
       "reason=no-correction"},
      {"almost all removed", u"hello world", u"hello world", 11, u"   ", false, false, u"",
       "reason=removed-over-50-percent"},
      {"prefix changed", u"Dear Bob, hello world", u"hello world", 21, u"Dear Tom, hello world", false, false, u"",
       "reason=prefix-mismatch"},
      {"nearest suffix wins", u"P" + m + u"END", m, 19, u"P\u200B" u"abcdefghikENDxxEND", true, true,
       u"\u200B" u"abcdefghik", "reason=candidate"},
      {"removable suffix twice", u"Pabcdefghij\n", u"abcdefghij", 11, u"Pabcdefghik\nmore\n", false, false, u"",
       "reason=suffix-mismatch"},
  };
  for (const EvaluateCase& test : cases) {
    SCOPED_TRACE(test.name);
    EditTracker tracker = armed(test.field, test.inserted, test.caret);
    const EditEvaluation evaluation = evaluate_edit(tracker, test.current, 2000);
    EXPECT_EQ(evaluation.valid, test.valid);
    EXPECT_EQ(tracker.pending, test.pending);
    EXPECT_EQ(tracker.pending_edit, test.pending_edit);
    EXPECT_EQ(evaluation.diagnostic.substr(0, evaluation.diagnostic.find(' ')), test.reason) << evaluation.diagnostic;
    EXPECT_FALSE(evaluation.emit);
    EXPECT_FALSE(evaluation.deadline_reached);
  }
}

TEST(EvaluateEdit, DiagnosticsNameTheTrackerAndOnlyChangedReadings) {
  EditTracker tracker = armed(u"hello world", u"hello world", 11);
  EditEvaluation evaluation = evaluate_edit(tracker, u"hello word", 2000);
  EXPECT_EQ(evaluation.diagnostic,
            "reason=candidate initialLength=11 insertedLength=11 prefixLength=0 suffixLength=0 pending=1 "
            "pendingLength=10 currentLength=10 editedLength=10");
  // 17000 is past the deadline of 16000, which is reported even though the repeated reading gives
  // no diagnostic.
  evaluation = evaluate_edit(tracker, u"hello word", 17000);
  EXPECT_EQ(evaluation.diagnostic, "") << "an unchanged reading says nothing";
  EXPECT_TRUE(evaluation.deadline_reached);
  EXPECT_TRUE(tracker.pending) << "recomputed on every reading";

  // One of the three spaces matches the one in the text, so 10 units are removed and 2 added.
  // Three of 11 remain, above 20 percent, so it is the loss of 10 out of 11 that refuses it.
  evaluation = evaluate_edit(tracker, u"   ", 17000);
  EXPECT_EQ(evaluation.diagnostic,
            "reason=removed-over-50-percent initialLength=11 insertedLength=11 prefixLength=0 suffixLength=0 "
            "pending=0 pendingLength=0 currentLength=3 editedLength=3 prefixMatched=1 rangeMatched=1 "
            "editCountsKnown=1 removed=10 added=2");

  const EditEvaluation taken = take_pending_edit(tracker);
  EXPECT_FALSE(taken.emit) << "the rejected reading cleared the candidate";
  evaluate_edit(tracker, u"hello word", 17000);
  EditEvaluation again = take_pending_edit(tracker);
  EXPECT_TRUE(again.emit);
  EXPECT_EQ(again.edited_text, u"hello word");
  EXPECT_FALSE(take_pending_edit(tracker).emit) << "taken once";
}

struct AcceptanceCase {
  const char* name;
  std::u16string reference;
  std::u16string edited;
  std::u16string inserted_normalized;
  std::string reason;
  std::uint64_t removed;
  std::uint64_t added;
  bool known;
};

TEST(EditAcceptance, RefusesEditsTooLargeToBeCorrections) {
  // The limits themselves pass: 20 of 100 remaining gets past the first check and fails on the 80
  // removed, and 5 of 10 removed is exactly half. With 15 added the edits are 20 for 10 units,
  // just 200 percent, and 16 make it 210. The emoji counts as one code point, not as two units.
  const std::vector<AcceptanceCase> cases = {
      {"one removed", u"hello world", u"hello word", u"x", "accepted", 1, 0, true},
      {"19 of 100 remain", std::u16string(100, u'a'), std::u16string(19, u'a'), u"x", "remaining-below-20-percent",
       81, 0, true},
      {"20 of 100 remain", std::u16string(100, u'a'), std::u16string(20, u'a'), u"x", "removed-over-50-percent", 80,
       0, true},
      {"6 of 10 removed", u"abcdefghij", u"abcd", u"x", "removed-over-50-percent", 6, 0, true},
      {"5 removed, 16 added", u"abcdefghij", u"abcde" + std::u16string(16, u'z'), u"x",
       "total-edits-over-200-percent", 5, 16, true},
      {"5 removed, 15 added", u"abcdefghij", u"abcde" + std::u16string(15, u'z'), u"x", "accepted", 5, 15, true},
      {"empty inserted", u"abc", u"abd", u"", "empty-text", 0, 0, false},
      {"empty reference", u"", u"abd", u"x", "empty-text", 0, 0, false},
      {"pair counts once", u"a\U0001F600b", u"ab", u"x", "accepted", 1, 0, true},
  };
  for (const AcceptanceCase& test : cases) {
    SCOPED_TRACE(test.name);
    AcceptanceVerdict verdict;
    EXPECT_EQ(check_edit_acceptance(test.reference, test.edited, test.inserted_normalized, &verdict),
              test.reason == "accepted");
    EXPECT_EQ(verdict.reason, test.reason);
    EXPECT_EQ(verdict.removed, test.removed);
    EXPECT_EQ(verdict.added, test.added);
    EXPECT_EQ(verdict.edit_counts_known, test.known);
  }
}

TEST(EditAcceptance, PunctuationOnlyAdditions) {
  EXPECT_TRUE(adds_only_punctuation(u"hello world", u"hello, world."));
  // A space may come along with added punctuation, but not alone, as the next case shows.
  EXPECT_TRUE(adds_only_punctuation(u"ab", u"a \u3001b"));
  EXPECT_FALSE(adds_only_punctuation(u"hello world", u"hello  world")) << "no punctuation added";
  EXPECT_FALSE(adds_only_punctuation(u"hello world", u"hello, worlds"));
  EXPECT_FALSE(adds_only_punctuation(u"", u"!"));
  EXPECT_FALSE(adds_only_punctuation(u"ab", u"ab"));

  EditTracker tracker = armed(u"hello world", u"hello world", 11);
  evaluate_edit(tracker, u"hello word", 2000);
  ASSERT_TRUE(tracker.pending);
  EXPECT_TRUE(is_large_modification(tracker, u"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"));
  EXPECT_FALSE(is_large_modification(tracker, u"hello word"));

  // The new text differs from the pending edit by one comma, which must not count as large.
  EditTracker commas = armed(u"hello world", u"hello world", 11);
  evaluate_edit(commas, u"hello, world", 2000);
  ASSERT_TRUE(commas.pending);
  EXPECT_FALSE(is_large_modification(commas, u"hello, world,"));
}

}  // namespace
}  // namespace travik
