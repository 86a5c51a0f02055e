// The worker's event line read back with the declaration it was written with,
// as velmora reads what mirelle.exe and travik.exe write.

#include "common/worker_line.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::worker_line {
namespace {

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
  line.reader_pid = 4294967295u;
  line.restore_reason = RestoreReason::not_read_new_text_retained;
  line.snapshot_format = 49161;
  line.snapshot_reason = SnapshotReason::allocation_failed;
  line.snapshot_error = 8;
  line.snapshot_skipped = 2;
  line.snapshot_bytes = 134217728ull;
  line.snapshot_formats = 5;
  line.snapshot_ms = 12;
  line.restore_ms = -1;
  line.phase = Phase::restoring;
  line.cancelled = true;
  line.first_read_format = 13;
  line.last_read_format = 1;
  line.render_count = 2;
  line.last_reader_pid = 77;
  line.target_changed = true;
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
  line.input_before_coordinates_known = true;
  line.input_before_confirmed = false;
  line.input_after_source = EvidenceSource::value_pattern;
  line.input_after_write_state = 1;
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
  auto read = read_event_line(std::string_view(text).substr(0, text.size() - 1));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read.value(), full);

  EventLine plain;
  plain.event = "progress";
  const std::string plain_text = write_event_line(plain);
  EXPECT_EQ(plain_text.find("inputEvidence"), std::string::npos);
  auto plain_read = read_event_line(plain_text);
  ASSERT_TRUE(plain_read.has_value()) << plain_read.error().message;
  EXPECT_EQ(plain_read.value(), plain);
}

TEST(WorkerEventLine, AWordOutsideTheVocabularyOrAMissingKey_IsRefused) {
  std::string text = write_event_line(EventLine{});
  const std::string word = "\"status\":\"not_dispatched\"";
  text.replace(text.find(word), word.size(), "\"status\":\"pasted\"");
  auto unknown = read_event_line(text);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().message.find("pasted"), std::string::npos) << unknown.error().message;

  auto missing = read_event_line(R"({"protocol":5,"event":"ready"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("missing field `status`"), std::string::npos) << missing.error().message;
}

}  // namespace
}  // namespace velmora::worker_line
