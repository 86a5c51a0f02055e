/*
 * Runs prune_correction_outbox over documents built in memory and checks both the counts it
 * returns and the jobs it leaves behind. The job helper makes one queue entry from an id, a state
 * and two times, and find looks the entry up again after the pass has changed the list. Each test
 * fills a document, prunes it at the fixed time now and reads the result. Age rules are tried on
 * the exact millisecond, the count and byte limits with documents that go over them, and a last
 * test checks that a document within every limit stays equal.
 */
#include <gtest/gtest.h>

#include <string>

#include "personalization/outbox_compaction.h"

namespace velmora::personalization {
namespace {

// About 115 days in milliseconds, so taking the longest retention used here, 2'592'000'000, away
// from it cannot wrap the unsigned value.
constexpr std::uint64_t now = 10'000'000'000;

// The text goes into both the original and the edited side, so a job carries twice its length.
CorrectionJob job(const std::string& id, CorrectionJobState state, std::uint64_t created, std::uint64_t updated,
                  std::string text = "text") {
  CorrectionJob j;
  j.id = id;
  j.account_key = "account-a";
  j.generation_id = "g-" + id;
  j.payload = {j.generation_id, "POLISH", text, text, 0};
  j.revision = 1;
  j.state = state;
  j.created_at_ms = created;
  j.updated_at_ms = updated;
  j.next_attempt_at_ms = state == CorrectionJobState::pending ? created : 0;
  return j;
}

// The pointer leads into d.jobs and is good only until that list changes. Null means that no job
// has the id, which is how the tests see a removal.
const CorrectionJob* find(const CorrectionOutboxFile& d, const std::string& id) {
  for (const auto& j : d.jobs) {
    if (j.id == id) return &j;
  }
  return nullptr;
}

TEST(OutboxCompaction, ExpiryAndRetentionBoundaries) {
  CorrectionOutboxFile d;
  // A pending job expires by its creation time, at 7 days (604'800'000 ms) exactly; one
  // millisecond less keeps it. The fresh update time does not save it.
  d.jobs.push_back(job("old", CorrectionJobState::pending, now - 604'800'000, now));
  d.jobs.push_back(job("young", CorrectionJobState::pending, now - 604'799'999, now));
  // A finished job is kept for 30 days (2'592'000'000 ms) from its last update. The creation time
  // 0 would make "kept" far too old if it counted.
  d.jobs.push_back(job("gone", CorrectionJobState::terminal, 0, now - 2'592'000'000, ""));
  d.jobs.push_back(job("kept", CorrectionJobState::terminal, 0, now - 2'591'999'999, ""));
  d.jobs.push_back(job("future", CorrectionJobState::pending, now + 5, now));
  d.jobs.push_back(job("leftover", CorrectionJobState::terminal, 0, now, "secret"));

  const auto counts = prune_correction_outbox(d, now);
  EXPECT_EQ(counts.expired_pending, 1u);
  EXPECT_EQ(counts.expired_terminal, 1u);
  // Only "leftover" counts here. The texts of "old" are emptied as well, but that job is counted
  // under expired_pending.
  EXPECT_EQ(counts.terminal_plaintext_redacted, 1u);
  const auto* old = find(d, "old");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->state, CorrectionJobState::terminal);
  EXPECT_EQ(old->last_error_code, "PERSONALIZATION_OUTBOX_EXPIRED");
  EXPECT_EQ(old->payload.original_text, "");
  EXPECT_EQ(old->next_attempt_at_ms, 0u);
  EXPECT_EQ(find(d, "young")->state, CorrectionJobState::pending);
  EXPECT_EQ(find(d, "gone"), nullptr);
  EXPECT_NE(find(d, "kept"), nullptr);
  EXPECT_EQ(find(d, "future")->state, CorrectionJobState::pending);  // a time after now has age 0
  EXPECT_EQ(find(d, "leftover")->payload.edited_text, "");
  // The others keep their order.
  EXPECT_EQ(d.jobs.front().id, "old");
}

TEST(OutboxCompaction, CountLimitsDropTheOldest) {
  CorrectionOutboxFile d;
  // Creation times rise with i, so p0 is the oldest of 1025 pending jobs and the one above the
  // limit of 1024.
  for (int i = 0; i < 1025; ++i) d.jobs.push_back(job("p" + std::to_string(i), CorrectionJobState::pending, now - 1000 + i, now));
  for (int i = 0; i < 257; ++i) d.jobs.push_back(job("t" + std::to_string(i), CorrectionJobState::terminal, 0, now - 1000 + i, ""));
  const auto counts = prune_correction_outbox(d, now);
  EXPECT_EQ(counts.excess_pending, 1u);
  // The pending job given up by the count limit is TERMINAL too, and the
  // newest by updatedAtMs, so 258 finished jobs compete for 256 places and
  // the two oldest go.
  EXPECT_EQ(counts.excess_terminal, 2u);
  const auto* given_up = find(d, "p0");
  ASSERT_NE(given_up, nullptr);
  EXPECT_EQ(given_up->last_error_code, "PERSONALIZATION_OUTBOX_JOB_LIMIT");
  EXPECT_EQ(given_up->payload.original_text, "");
  EXPECT_EQ(find(d, "t0"), nullptr);
  EXPECT_EQ(find(d, "t1"), nullptr);
  EXPECT_NE(find(d, "t2"), nullptr);
  EXPECT_EQ(find(d, "p1")->state, CorrectionJobState::pending);
}

TEST(OutboxCompaction, ByteLimitRemovesFinishedJobsBeforeTouchingPendingOnes) {
  const std::string big(1'000'000, 'x');
  CorrectionOutboxFile d;
  for (int i = 0; i < 3; ++i) d.jobs.push_back(job("p" + std::to_string(i), CorrectionJobState::pending, now - 100 + i, now, big));
  d.jobs.push_back(job("t", CorrectionJobState::terminal, 0, now, ""));
  // 6 MB of pending text: over the limit with one finished job.
  const auto counts = prune_correction_outbox(d, now);
  EXPECT_EQ(counts.byte_limit_terminal_removed, 1u);
  // The excess is about 1.8 MB: the oldest job's 2 MB of text covers it.
  EXPECT_EQ(counts.byte_limit_pending_redacted, 1u);
  EXPECT_LE(correction_outbox_json_size(d), outbox_byte_limit);
  ASSERT_EQ(d.jobs.size(), 3u);
  EXPECT_EQ(find(d, "p0")->last_error_code, "PERSONALIZATION_OUTBOX_BYTE_LIMIT");
  EXPECT_EQ(find(d, "p1")->state, CorrectionJobState::pending);
}

TEST(OutboxCompaction, ByteLimitRemovesTerminatedPendingJobsWhenTheirTextsWereNotEnough) {
  // The walk counts text bytes only; jobs whose weight is elsewhere are all
  // given up and then removed.
  CorrectionOutboxFile d;
  for (int i = 0; i < 1000; ++i) {
    auto j = job("p" + std::to_string(i), CorrectionJobState::pending, now - 1000 + i, now, "");
    j.account_key = std::string(5000, 'k');
    d.jobs.push_back(std::move(j));
  }
  const auto counts = prune_correction_outbox(d, now);
  EXPECT_EQ(counts.byte_limit_pending_redacted, 1000u);
  EXPECT_EQ(counts.byte_limit_terminal_removed, 1000u);
  EXPECT_TRUE(d.jobs.empty());
}

TEST(OutboxCompaction, NothingToDoChangesNothing) {
  CorrectionOutboxFile d;
  d.jobs.push_back(job("a", CorrectionJobState::pending, now, now));
  const auto before = d;
  EXPECT_FALSE(prune_correction_outbox(d, now).any());
  EXPECT_EQ(d, before);
  // The size function must agree to the byte with the real serialized text, since the byte limit
  // is checked through it.
  EXPECT_EQ(correction_outbox_json_size(d), serialize_correction_outbox(d).size());
}

}  // namespace
}  // namespace velmora::personalization
