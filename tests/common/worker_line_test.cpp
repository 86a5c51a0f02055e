// The worker's event line read back with the declaration it was written with,
// as velmora reads what mirelle.exe and travik.exe write.

#include "common/worker_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::worker_line {
namespace {

// Fills an EventLine for the round trip. A field added to EventLine needs a value here too: one
// left at its default can compare equal even if the writer or the reader drops it.
EventLine every_field_set() {
  EventLine line;
  line.event = "complete";
  line.status = Status::partial_dispatch;
  line.sent = 3;
  line.read = true;
  line.restored = true;
  line.target_read = true;
  line.foreign_read = true;
  line.target_inserted = true;
  // The largest unsigned 32-bit number, which a signed 32-bit reading could not hold.
  line.reader_pid = 4294967295u;
  line.restore_reason = RestoreReason::not_read_new_text_retained;
  line.snapshot_format = 49161;
  line.snapshot_reason = SnapshotReason::allocation_failed;
  line.snapshot_error = 8;
  line.snapshot_skipped = 2;
  line.snapshot_bytes = 134217728ull;
  line.snapshot_formats = 5;
  line.snapshot_ms = 12;
  // A negative number, so this field has to be read as signed.
  line.restore_ms = -1;
  line.phase = Phase::restoring;
  line.cancelled = true;
  line.first_read_format = 13;
  line.last_read_format = 1;
  line.render_count = 2;
  line.last_reader_pid = 77;
  line.target_changed = true;
  // The three counts 3, 2 and 1 differ, so neighbouring fields that got swapped would show in the
  // comparison.
  line.key_down_sent = 3;
  line.key_up_sent = 2;
  line.key_up_cleanup_sent = 1;
  line.expected_key_events = 6;
  line.paste_shortcut = PasteShortcut::ctrl_shift_v;
  line.key_up_cleanup_attempts = 64;
  line.unreleased_paste_keys = 1;
  line.send_error = 5;
  line.target_pid = 42;
  line.elapsed_ms = 1500;
  line.input_evidence = EvidenceKind::full_value_transition;
  line.input_evidence_prepared = true;
  line.input_before_source = EvidenceSource::text_pattern;
  line.input_before_write_state = 4294967295u;
  line.input_before_units = 10;
  line.input_before_caret = -1;
  line.input_before_selection = 3;
  // The known and confirmed flags are true and false before the input but false and true after it,
  // so a mix-up of the two groups cannot pass.
  line.input_before_coordinates_known = true;
  line.input_before_confirmed = false;
  line.input_after_source = EvidenceSource::value_pattern;
  line.input_after_write_state = 1;
  // The largest unsigned 64-bit number. It survives only if it is handled as an integer
  // throughout, as a double is exact for whole numbers only up to 2^53.
  line.input_after_units = 18446744073709551615ull;
  line.input_after_caret = 7;
  line.input_after_selection = -1;
  line.input_after_coordinates_known = false;
  line.input_after_confirmed = true;
  line.input_after_samples = 9;
  return line;
}

TEST(WorkerEventLine, ReadsBackEveryFieldAsWritten_WithAndWithoutEvidence) {
  const EventLine full = every_field_set();
  const std::string text = write_event_line(full);
  ASSERT_EQ(text.back(), '\n');
  // The line is read here without its final LF, while the plain line below keeps it: the reader
  // accepts both.
  auto read = read_event_line(std::string_view(text).substr(0, text.size() - 1));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read.value(), full);

  EventLine plain;
  plain.event = "progress";
  const std::string plain_text = write_event_line(plain);
  // Without evidence the key is left out altogether, and the line must still read back, so the
  // strict reader cannot demand that key.
  EXPECT_EQ(plain_text.find("inputEvidence"), std::string::npos);
  auto plain_read = read_event_line(plain_text);
  ASSERT_TRUE(plain_read.has_value()) << plain_read.error().message;
  EXPECT_EQ(plain_read.value(), plain);
}

TEST(WorkerEventLine, AWordOutsideTheVocabularyOrAMissingKey_IsRefused) {
  std::string text = write_event_line(EventLine{});
  // This must match the written default exactly. If it does not, find() gives npos and replace()
  // throws, so the test cannot go on with an unchanged line.
  const std::string word = "\"status\":\"not_dispatched\"";
  text.replace(text.find(word), word.size(), "\"status\":\"pasted\"");
  auto unknown = read_event_line(text);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().message.find("pasted"), std::string::npos) << unknown.error().message;

  // Known keys with good values do not make up for an absent one: this reader refuses the whole
  // line and names the field.
  auto missing = read_event_line(R"({"protocol":5,"event":"ready"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("missing field `status`"), std::string::npos) << missing.error().message;
}

// velmora's reading keeps apart a key that is missing, one whose value is of
// another kind, and one with a value it can use.
TEST(WorkerReceivedLine, EachMemberIsMissingOfAnotherKindOrAValue) {
  // A Lenient pairs "the key was there" with a value that is set only when its kind fits. One bad
  // member therefore does not spoil the line, and the "sent" nested inside the unknown key "other"
  // is not taken for the outer one.
  auto line = read_received_line(
      R"({"protocol":5,"event":null,"status":"read","sent":4.0,"expectedKeyEvents":"6","pasteShortcut":"ctrl_v",)"
      R"("unreleasedPasteKeys":0,"read":true,"foreignRead":1,"targetInserted":false,"other":{"sent":[1]}})");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->protocol, (Lenient<std::uint64_t>{true, 5}));
  EXPECT_EQ(line->event, (Lenient<std::string>{true, std::nullopt}));
  EXPECT_EQ(line->status, (Lenient<std::string>{true, "read"}));
  // 4.0 equals 4 but is written as a fraction, so it does not count as an integer.
  EXPECT_EQ(line->sent, (Lenient<std::uint64_t>{true, std::nullopt}));
  EXPECT_EQ(line->expected_key_events, (Lenient<std::uint64_t>{true, std::nullopt}));
  EXPECT_EQ(line->paste_shortcut, (Lenient<std::string>{true, "ctrl_v"}));
  EXPECT_EQ(line->unreleased_paste_keys, (Lenient<std::uint64_t>{true, 0}));
  EXPECT_EQ(line->read, (Lenient<bool>{true, true}));
  EXPECT_EQ(line->foreign_read, (Lenient<bool>{true, std::nullopt}));
  // targetRead is not in the text, and a default Lenient stands for such a missing key.
  EXPECT_EQ(line->target_read, Lenient<bool>{});
  EXPECT_EQ(line->target_inserted, (Lenient<bool>{true, false}));
  EXPECT_EQ(line->restore_reason, Lenient<std::string>{});
  EXPECT_EQ(line->text_utf16_hex, Lenient<std::string>{});

  // For a repeated key the last one wins, whether or not it is usable: "sent" goes from the text
  // "4" to the number 4, while "status" loses "x" to an array and ends up without a value.
  const auto later = read_received_line(R"({"sent":"4","sent":4,"status":"x","status":[]})");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->sent, (Lenient<std::uint64_t>{true, 4}));
  EXPECT_EQ(later->status, (Lenient<std::string>{true, std::nullopt}));

  // Leniency stops at the outer shape: an array, a bare number, null, a cut-off object, a second
  // object after the first and empty text are each refused.
  for (const char* not_an_object : {R"([5,"ready",null,4])", "5", "null", R"({"protocol":5)", R"({"protocol":5}{})", ""}) {
    SCOPED_TRACE(not_an_object);
    EXPECT_FALSE(read_received_line(not_an_object).has_value());
  }
}

TEST(WorkerStandInLine, WrittenInTheOrderOfItsDeclaration) {
  // Whole strings are compared, so the order of the keys is checked along with their values.
  EXPECT_EQ(write_stand_in_line(StandInLine{.event = "complete", .status = "cancel_setup_failed", .sent = 0}),
            R"({"protocol":5,"event":"complete","status":"cancel_setup_failed","sent":0})");
  // An unset sent is written as null, which keeps "not known" apart from the 0 above.
  EXPECT_EQ(write_stand_in_line(StandInLine{.event = "timeout", .status = "worker_wait_failed"}),
            R"({"protocol":5,"event":"timeout","status":"worker_wait_failed","sent":null})");
  // This type has no status or sent, so those keys are absent rather than null.
  EXPECT_EQ(write_stand_in_line(DiagnosticLine{.restore_reason = "transaction_incomplete"}),
            R"({"protocol":5,"event":"diagnostic","restoreReason":"transaction_incomplete"})");
  // The keys of a TimeoutLine come in alphabetical order, which puts protocol fifth instead of
  // first. Members that were not set still appear, as false or null.
  EXPECT_EQ(write_stand_in_line(TimeoutLine{.status = "cleanup_pending"}),
            R"({"cancelSignalled":false,"event":"timeout","expectedKeyEvents":null,"pasteShortcut":null,"protocol":5,"sent":null,"status":"cleanup_pending"})");
  EXPECT_EQ(write_stand_in_line(TimeoutLine{.cancel_signalled = true,
                                            .expected_key_events = 6,
                                            .paste_shortcut = PasteShortcut::ctrl_shift_v,
                                            .sent = 6,
                                            .status = "unverified"}),
            R"({"cancelSignalled":true,"event":"timeout","expectedKeyEvents":6,"pasteShortcut":"ctrl_shift_v","protocol":5,"sent":6,"status":"unverified"})");
}

}  // namespace
}  // namespace velmora::worker_line
