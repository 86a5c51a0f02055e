/*
 * Decides whether an edit tracker can be armed on a paste, by comparing the field's text before
 * and after it in normalized form. The main path first proves the insertion and arms on the text
 * as read; if either step fails, it predicts what the field would have held and treats the
 * difference as the field's own first edit. Selection offsets refer to the raw reading before the
 * paste, so they are checked against that text before it is cut. The prediction path writes the
 * tracker itself, while the direct path leaves this to arm_edit_tracker.
 */
#include "travik/verified_arming.h"

#include <algorithm>

namespace travik {
namespace {

std::u16string normalized(std::u16string_view text) { return normalize_text(text).text; }

// The full length is compared as well as the text, so a change in length counts as a landing even
// when the two normalized readings are equal.
bool nothing_landed(const FieldReading& before, const FieldReading& after) {
  return before.full_length == after.full_length && normalized(before.text) == normalized(after.text);
}

// Guards the substr calls, which throw when the start lies past the end. With 10 units of text,
// start 8 and length 3 give 11 and are refused, while length 2 just fits.
bool selection_usable(const FieldReading& before, std::int64_t start, std::int64_t length) {
  return start >= 0 && length >= 0 && start + length <= static_cast<std::int64_t>(before.text.size());
}

// Counts without overlap: "aa" is found twice in "aaaa", at 0 and 2. The step of at least 1 keeps
// an empty part from being found at the same place forever.
std::size_t count_occurrences(std::u16string_view text, std::u16string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::u16string_view::npos;
       at = text.find(part, at + std::max<std::size_t>(1, part.size()))) {
    ++count;
  }
  return count;
}

// Needs a selection that passed selection_usable. The result is a view into the reading, empty
// when the selection reaches the end of the text.
std::u16string_view text_after_selection(const FieldReading& before, std::int64_t start, std::int64_t length) {
  return before.text.substr(static_cast<std::size_t>(start + length), kTrackerSuffixUnits);
}

}  // namespace

bool prove_insertion_transition(const FieldReading& before, std::int64_t selection_start,
                                std::int64_t selection_length, const FieldReading& after,
                                std::u16string_view inserted) {
  if (nothing_landed(before, after)) return false;
  const std::u16string normal_after = normalized(after.text);
  // Without a usable selection the place cannot be checked, so the number of occurrences must rise
  // instead. Text that already held the words once needs them at least twice afterwards; finding
  // them is no proof.
  if (!selection_usable(before, selection_start, selection_length)) {
    const std::u16string normal_inserted = normalized(inserted);
    if (normal_inserted.empty()) return false;
    return count_occurrences(normal_after, normal_inserted) >
           count_occurrences(normalized(before.text), normal_inserted);
  }
  // Example where normalizing changes nothing: "abcdef" with start 2, length 2 and "XY" inserted
  // gives "abXY" here and "ef" as the rest, so the text after must begin with "abXYef".
  std::u16string expected = normalized(before.text.substr(0, static_cast<std::size_t>(selection_start)));
  expected += normalized(inserted);
  if (normal_after.compare(0, expected.size(), expected) != 0 || normal_after.size() < expected.size()) return false;
  const std::u16string rest = normalized(text_after_selection(before, selection_start, selection_length));
  return rest.empty() || std::u16string_view(normal_after).substr(expected.size(), rest.size()) == rest;
}

bool arm_edit_tracker_after_paste(EditTracker& tracker, std::u16string_view after, std::int64_t caret,
                                  std::int64_t selection_length, std::u16string_view inserted, std::uint64_t now,
                                  EditEvaluation& evaluation) {
  // Reset even when arming fails, so the caller does not read an evaluation left from an earlier
  // call.
  evaluation = EditEvaluation{};
  bool found_anywhere = false;
  return arm_edit_tracker(tracker, after, inserted, caret, selection_length, now, found_anywhere);
}

bool arm_edit_tracker_predicted(EditTracker& tracker, const FieldReading& before, std::int64_t selection_start,
                                std::int64_t selection_length, const FieldReading& after,
                                std::u16string_view inserted, std::uint64_t now, EditEvaluation& evaluation) {
  if (nothing_landed(before, after)) return false;
  const std::u16string normal_inserted = normalized(inserted);
  if (normal_inserted.empty() || !selection_usable(before, selection_start, selection_length)) return false;
  const std::u16string_view prefix = before.text.substr(0, static_cast<std::size_t>(selection_start));
  const std::u16string_view suffix = text_after_selection(before, selection_start, selection_length);
  // Finds where the paste ended up from the text around it, since the inserted text itself may
  // have been changed by the field.
  const std::optional<TextRange> landed_range = locate_edited_range(
      after.text, prefix, suffix, inserted.size(), static_cast<std::int64_t>(normal_inserted.size()));
  if (!landed_range) return false;

  const std::u16string_view landed = after.text.substr(landed_range->start, landed_range->length);
  std::u16string expected(after.text);
  // Undoes the field's change: if "XY" landed as "XY." in "abXY.ef", the range is 2 to 5 and
  // expected becomes "abXYef".
  expected.replace(landed_range->start, landed_range->length, inserted);
  const std::u16string normal_landed = normalized(landed);
  // The field's own change must look like a correction, not a rewrite.
  const bool landing_accepted =
      normal_landed.empty() ||
      (normal_landed.size() > normal_inserted.size() && adds_only_punctuation(normal_inserted, normal_landed)) ||
      check_edit_acceptance(expected, after.text, normal_inserted, nullptr);
  // Three landings pass: one that normalizes to nothing, one that is longer only through added
  // punctuation, and one the general edit check accepts.
  if (!landing_accepted) return false;

  // The refusals above leave the tracker untouched. From here its old state is replaced, and stays
  // replaced even if the evaluation below is invalid and the result is false.
  tracker.baseline = expected;
  tracker.baseline_normalized = normalized(expected);
  tracker.inserted_length = inserted.size();
  tracker.inserted_normalized = normal_inserted;
  tracker.prefix.assign(prefix);
  tracker.suffix.assign(suffix);
  tracker.last_normalized = tracker.baseline_normalized;
  tracker.pending_edit.clear();
  tracker.pending = false;
  tracker.deadline = now + kTrackerArmedMs;

  // The baseline is the predicted text and the reading is the real one, so the field's own change
  // goes through the same evaluation as a later edit by the user.
  evaluation = evaluate_edit(tracker, after.text, now);
  return evaluation.valid;
}

bool arm_edit_tracker_from_transition(EditTracker& tracker, const FieldReading& before, std::int64_t selection_start,
                                      std::int64_t selection_length, const FieldReading& after,
                                      std::int64_t caret_after, std::int64_t selection_length_after,
                                      std::u16string_view inserted, std::uint64_t now, EditEvaluation& evaluation,
                                      bool& used_prediction) {
  evaluation = EditEvaluation{};
  used_prediction = false;
  // A proven insertion can still fail to arm, and then falls through to the prediction as well.
  // After direct arming, evaluation keeps its default value, so used_prediction tells the caller
  // whether it holds a result.
  if (prove_insertion_transition(before, selection_start, selection_length, after, inserted)) {
    bool found_anywhere = false;
    if (arm_edit_tracker(tracker, after.text, inserted, caret_after, selection_length_after, now, found_anywhere)) {
      return true;
    }
  }
  used_prediction = arm_edit_tracker_predicted(tracker, before, selection_start, selection_length, after, inserted,
                                               now, evaluation);
  return used_prediction;
}

}  // namespace travik
