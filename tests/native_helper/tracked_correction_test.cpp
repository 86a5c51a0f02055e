/*
 * Drives one TrackedCorrection record through its life and checks which inputs it accepts. Arming
 * stores three texts, a target handle follows, and then capability lines and JSON observations set
 * flags on the record. Those flags, together with completion, decide whether
 * take_paste_recovery_snapshot hands out a snapshot. Inputs count only when their generation, and
 * where they carry one their target, match the record, so the literals "g1" and 77 in the tests
 * must stay in step with armed().
 */
#include "native_helper/tracked_correction.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmora::native_helper {
namespace {

// Arming comes first because a target is taken only for the generation the record already holds.
// Passing 0 gives an armed record whose target is unknown.
TrackedCorrection armed(std::uint64_t target = 77) {
  TrackedCorrection record;
  arm_correction_tracking(record, "t1", "g1", "hello");
  record_tracked_correction_target(record, "g1", target);
  return record;
}

TEST(TrackedCorrection, ArmingNeedsThreeTextsAndAtMost200000Units) {
  TrackedCorrection record;
  arm_correction_tracking(record, "t1", "g1", std::string(200'000, 'a'));
  EXPECT_TRUE(record.armed);
  // The same record is reused on purpose: a refused arming must also disarm a record that was
  // armed before, not leave the earlier correction in force.
  arm_correction_tracking(record, "t1", "g1", std::string(200'001, 'a'));
  EXPECT_FALSE(record.armed);
  arm_correction_tracking(record, "", "g1", "x");
  EXPECT_FALSE(record.armed);
  // Updates for another generation change nothing.
  record = armed();
  set_tracked_correction_flag(record, "g2", true);
  mark_tracked_correction_complete(record, "g2");
  // Were the generation not compared, the target would turn from 77 into 5.
  record_tracked_correction_target(record, "g2", 5);
  EXPECT_FALSE(record.result_shown);
  EXPECT_FALSE(record.completed);
  EXPECT_EQ(record.target, 77u);
}

// A line has six tab-separated fields: name, generation, verdict, reason, target and a number. For
// a matching generation and target, "not-editable" sets the flag only with the reason
// "uia-capability"; with "password", or with "editable", it clears the flag. A line for another
// target or generation, with a negative number or with a field too few leaves the flag as it was.
TEST(TrackedCorrection, CapabilityLines) {
  struct Case {
    const char* line;
    // Differs from after in the rows whose line must take effect, so that they show a change and
    // not just a starting value.
    bool before;
    bool after;
  };
  const Case cases[] = {
      {"input_target_capability\tg1\tnot-editable\tuia-capability\t77\t12", false, true},
      {"input_target_capability\tg1\tnot-editable\tpassword\t77\t12", true, false},
      {"input_target_capability\tg1\teditable\tuia-capability\t77\t12", true, false},
      {"input_target_capability\tg1\tnot-editable\tuia-capability\t78\t12", false, false},
      {"input_target_capability\tg2\tnot-editable\tuia-capability\t77\t12", false, false},
      {"input_target_capability\tg1\tnot-editable\tuia-capability\t77\t-1", false, false},
      {"input_target_capability\tg1\tnot-editable\tuia-capability\t77", false, false},
      {"input_target_capability\tg1\tnot-editable\tuia-capability\t77\t1\textra", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TrackedCorrection record = armed();
    // Set after armed(), because recording a changed target clears this flag.
    record.target_not_editable = c.before;
    apply_input_target_capability(record, c.line);
    EXPECT_EQ(record.target_not_editable, c.after);
  }
  // Here the line's target equals the record's, yet it is not applied: 0 means no known target, so
  // equality alone is not enough.
  TrackedCorrection unknown_target = armed(0);
  apply_input_target_capability(unknown_target, "input_target_capability\tg1\tnot-editable\tuia-capability\t0\t1");
  EXPECT_FALSE(unknown_target.target_not_editable);
  // A new target clears the verdict about the old one.
  TrackedCorrection moved = armed();
  moved.target_not_editable = true;
  record_tracked_correction_target(moved, "g1", 78);
  EXPECT_FALSE(moved.target_not_editable);
}

// An observation that meets every condition for confirmation against armed(). Each row below
// alters one key, so its result can be put down to that key. The extra "reason" key does not get
// the line rejected.
nlohmann::json observation() {
  return {{"generationId", "g1"},   {"operation", "POLISH"},   {"scope", "post-only"},   {"diagnosticOnly", true},
          {"textPresence", "present"}, {"applicationKnown", true}, {"elementKnown", true}, {"contentComplete", true},
          {"rangeLocated", true},   {"availableSamples", 1},   {"targetHwnd", 77},       {"previousClipboardMatch", false},
          {"reason", "ignored"}};
}

TEST(TrackedCorrection, ObservationLines) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    // Whether the line was accepted at all. Confirmation further needs the text present, its range
    // located and no match with the previous clipboard.
    bool observed;
    bool confirmed;
  };
  // The first four rows are accepted, and the rest are rejected whole. The handle 77.0 is dumped
  // with its fraction and parsed back as a floating-point number, so it fails although its value
  // equals 77.
  const std::vector<Case> cases = {
      {"confirmed", [](nlohmann::json&) {}, true, true},
      {"not found", [](nlohmann::json& o) { o["textPresence"] = "not-found"; }, true, false},
      {"clipboard match", [](nlohmann::json& o) { o["previousClipboardMatch"] = true; }, true, false},
      {"range not located", [](nlohmann::json& o) { o["rangeLocated"] = false; }, true, false},
      {"other presence", [](nlohmann::json& o) { o["textPresence"] = "partial"; }, false, false},
      {"no samples", [](nlohmann::json& o) { o["availableSamples"] = 0; }, false, false},
      {"negative samples", [](nlohmann::json& o) { o["availableSamples"] = -1; }, false, false},
      {"fractional handle", [](nlohmann::json& o) { o["targetHwnd"] = 77.0; }, false, false},
      {"other target", [](nlohmann::json& o) { o["targetHwnd"] = 78; }, false, false},
      {"wrong scope", [](nlohmann::json& o) { o["scope"] = "full"; }, false, false},
      {"missing key", [](nlohmann::json& o) { o.erase("previousClipboardMatch"); }, false, false},
      {"null flag", [](nlohmann::json& o) { o["elementKnown"] = nullptr; }, false, false},
      {"other operation", [](nlohmann::json& o) { o["operation"] = "ASK"; }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackedCorrection record = armed();
    // Set beforehand to show that a confirmed observation withdraws it, while an unconfirmed or
    // rejected one leaves it alone.
    record.previous_clipboard_inserted = true;
    nlohmann::json o = observation();
    c.change(o);
    apply_input_observation(record, o.dump());
    EXPECT_EQ(record.observed_at_target, c.observed);
    EXPECT_EQ(record.text_confirmed, c.confirmed);
    EXPECT_EQ(record.previous_clipboard_inserted, !c.confirmed);
  }
  TrackedCorrection record = armed();
  // Text that does not parse is dropped without an exception reaching the caller.
  apply_input_observation(record, "{not json");
  EXPECT_FALSE(record.observed_at_target);
}

// The mark is refused before an observation, taken after one, and refused again once the text is
// confirmed.
TEST(TrackedCorrection, PreviousClipboardOnlyAfterAnObservationWithoutConfirmation) {
  TrackedCorrection record = armed();
  mark_previous_clipboard_inserted(record, "g1");
  EXPECT_FALSE(record.previous_clipboard_inserted);
  record.observed_at_target = true;
  mark_previous_clipboard_inserted(record, "g1");
  EXPECT_TRUE(record.previous_clipboard_inserted);
  record = armed();
  record.observed_at_target = record.text_confirmed = true;
  mark_previous_clipboard_inserted(record, "g1");
  EXPECT_FALSE(record.previous_clipboard_inserted);
}

// A snapshot needs a completed record, no confirmation, no result shown and no active dictation.
// It also needs a cause: either the previous clipboard was inserted, or delivery is unverified and
// the target is not editable. Neither half of the second cause suffices alone.
TEST(TrackedCorrection, RecoverySnapshotFromTheFlags) {
  struct Case {
    const char* name;
    bool previous_clipboard, unverified, not_editable, confirmed, shown, completed, active;
    bool expected;
    // Still true in the "both" row, although the outcome there names the clipboard, which takes
    // precedence.
    bool snapshot_not_editable;
    const char* outcome;
  };
  const Case cases[] = {
      {"previous clipboard", true, false, false, false, false, true, false, true, false, "previous-clipboard-inserted"},
      {"refused by target", false, true, true, false, false, true, false, true, true, "target-not-editable"},
      {"both", true, true, true, false, false, true, false, true, true, "previous-clipboard-inserted"},
      {"unverified only", false, true, false, false, false, true, false, false, false, ""},
      {"not editable only", false, false, true, false, false, true, false, false, false, ""},
      {"confirmed", true, false, false, true, false, true, false, false, false, ""},
      {"result shown", true, false, false, false, true, true, false, false, false, ""},
      {"not completed", true, false, false, false, false, false, false, false, false, ""},
      {"dictation active", true, false, false, false, false, true, true, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackedCorrection record = armed();
    record.previous_clipboard_inserted = c.previous_clipboard;
    record.delivery_unverified = c.unverified;
    record.target_not_editable = c.not_editable;
    record.text_confirmed = c.confirmed;
    record.result_shown = c.shown;
    record.completed = c.completed;
    auto snapshot = take_paste_recovery_snapshot(record, "t1", c.active);
    ASSERT_EQ(snapshot.has_value(), c.expected);
    if (!snapshot) continue;
    EXPECT_EQ(snapshot->inserted_text, "hello");
    EXPECT_EQ(snapshot->generation_id, "g1");
    EXPECT_EQ(snapshot->not_editable, c.snapshot_not_editable);
    EXPECT_EQ(snapshot->outcome(), c.outcome);
    // Taking the snapshot uses it up, so one insertion is offered for recovery at most once.
    EXPECT_FALSE(take_paste_recovery_snapshot(record, "t1", false).has_value());
  }
  // Qualifies in every flag; only the first id, "t2" instead of "t1", withholds the snapshot.
  TrackedCorrection other = armed();
  other.previous_clipboard_inserted = other.completed = true;
  EXPECT_FALSE(take_paste_recovery_snapshot(other, "t2", false).has_value());
}

}  // namespace
}  // namespace velmora::native_helper
