/*
 * Shrinks an outbox document in place through a fixed series of passes and counts what each one
 * did. Giving up a pending job does not remove it: it becomes terminal, loses its texts and stays
 * as a record until a retention, count or size pass drops it. The passes therefore run from
 * pending to terminal jobs, with the byte limit last, because it must measure what the others
 * left. There is no locking here, so the caller must keep the document from changing during a
 * call.
 */
#include "personalization/outbox_compaction.h"

#include <algorithm>
#include <limits>

#include "core/log.h"
#include "personalization/outbox_log.h"

namespace velmora::personalization {
namespace {

bool is_pending(const CorrectionJob& job) { return job.state == CorrectionJobState::pending; }
bool is_terminal(const CorrectionJob& job) { return job.state == CorrectionJobState::terminal; }

// A linear search. The pointer is good only until the job list grows or loses elements.
CorrectionJob* find_job(CorrectionOutboxFile& document, std::string_view id) {
  for (auto& job : document.jobs) {
    if (job.id == id) return &job;
  }
  return nullptr;
}

// Counts what it measures without keeping the text: the byte limit pass
// measures the whole document more than once.
class CountingSink final : public json::ByteSink {
 public:
  Result<void> write(std::string_view bytes) override {
    size += bytes.size();
    return {};
  }
  std::size_t size = 0;
};

}  // namespace

bool OutboxCompaction::any() const {
  return terminal_plaintext_redacted != 0 || expired_pending != 0 || expired_terminal != 0 || excess_pending != 0 ||
         excess_terminal != 0 || byte_limit_terminal_removed != 0 || byte_limit_pending_redacted != 0;
}

std::string OutboxCompaction::log_line() const {
  return "[personalization][outbox] action=compact terminalPlaintextRedacted=" +
         std::to_string(terminal_plaintext_redacted) + " expiredPending=" + std::to_string(expired_pending) +
         " expiredTerminal=" + std::to_string(expired_terminal) + " excessPending=" + std::to_string(excess_pending) +
         " excessTerminal=" + std::to_string(excess_terminal) +
         " byteLimitTerminalRemoved=" + std::to_string(byte_limit_terminal_removed) +
         " byteLimitPendingRedacted=" + std::to_string(byte_limit_pending_redacted);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, so the sum cannot wrap: with b = 10, an a above the maximum minus 10
  // gives the maximum.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A time stamp ahead of the clock gives age 0 instead of a huge wrapped number, so a clock set
// back expires nothing.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Setting the update time restarts the retention period from now. Status and trace id are cleared
// because they belong to an earlier upload attempt, not to this local decision.
void terminate_correction_job(CorrectionJob& job, std::uint64_t now_ms, std::string_view code) {
  job.state = CorrectionJobState::terminal;
  job.next_attempt_at_ms = 0;
  job.updated_at_ms = now_ms;
  job.last_error_code = std::string(code);
  job.last_error_status.reset();
  job.last_trace_id.reset();
  job.payload.original_text.clear();
  job.payload.edited_text.clear();
}

// Returns ids rather than pointers, so callers can change jobs while walking the list. Jobs with
// equal creation times keep their document order.
std::vector<std::string> pending_correction_ids_oldest_first(const CorrectionOutboxFile& document) {
  std::vector<const CorrectionJob*> pending;
  for (const auto& job : document.jobs) {
    if (is_pending(job)) pending.push_back(&job);
  }
  std::stable_sort(pending.begin(), pending.end(),
                   [](const CorrectionJob* a, const CorrectionJob* b) { return a->created_at_ms < b->created_at_ms; });
  std::vector<std::string> ids;
  ids.reserve(pending.size());
  for (const auto* job : pending) ids.push_back(job->id);
  return ids;
}

std::size_t correction_outbox_json_size(const CorrectionOutboxFile& document) {
  CountingSink sink;
  (void)serialize_correction_outbox(document, sink);
  return sink.size;
}

OutboxCompaction prune_correction_outbox(CorrectionOutboxFile& document, std::uint64_t now_ms) {
  OutboxCompaction counts;
  auto& jobs = document.jobs;

  for (auto& job : jobs) {
    if (is_terminal(job) && (!job.payload.original_text.empty() || !job.payload.edited_text.empty())) {
      job.payload.original_text.clear();
      job.payload.edited_text.clear();
      ++counts.terminal_plaintext_redacted;
    }
  }

  for (auto& job : jobs) {
    // The constant is one millisecond short of 7 days, so with ">" a job aged exactly 604,800,000
    // ms expires.
    if (is_pending(job) && saturating_sub(now_ms, job.created_at_ms) > pending_expiry_ms) {
      terminate_correction_job(job, now_ms, "PERSONALIZATION_OUTBOX_EXPIRED");
      ++counts.expired_pending;
    }
  }

  if (const auto pending = pending_correction_ids_oldest_first(document); pending.size() > pending_job_limit) {
    // The id list is a copy and does not shrink as jobs are terminated. With 1,030 pending jobs
    // the 6 oldest are given up.
    for (std::size_t index = 0; index < pending.size() - pending_job_limit; ++index) {
      if (auto* job = find_job(document, pending[index])) {
        terminate_correction_job(*job, now_ms, "PERSONALIZATION_OUTBOX_JOB_LIMIT");
        ++counts.excess_pending;
      }
    }
  }

  const auto before_retention = jobs.size();
  // Jobs terminated above carry the current time, so they have age 0 and survive this pass.
  std::erase_if(jobs, [now_ms](const CorrectionJob& job) {
    return is_terminal(job) && saturating_sub(now_ms, job.updated_at_ms) >= terminal_retention_ms;
  });
  counts.expired_terminal = before_retention - jobs.size();

  std::vector<const CorrectionJob*> terminal;
  for (const auto& job : jobs) {
    if (is_terminal(job)) terminal.push_back(&job);
  }
  if (terminal.size() > terminal_job_limit) {
    // Newest first, so the tail beyond the first 256 is what goes.
    std::stable_sort(terminal.begin(), terminal.end(),
                     [](const CorrectionJob* a, const CorrectionJob* b) { return a->updated_at_ms > b->updated_at_ms; });
    std::vector<const CorrectionJob*> removed(terminal.begin() + terminal_job_limit, terminal.end());
    std::sort(removed.begin(), removed.end());
    const auto before = jobs.size();
    // Pointers into `jobs` stay valid until the erase below moves elements.
    std::vector<bool> drop(jobs.size(), false);
    for (const auto* job : removed) drop[static_cast<std::size_t>(job - jobs.data())] = true;
    std::size_t index = 0;
    // The counter is captured by reference, so copies of the predicate share one position.
    std::erase_if(jobs, [&](const CorrectionJob&) { return drop[index++]; });
    counts.excess_terminal = before - jobs.size();
  }

  // Each round removes terminal jobs, terminates at least one pending job or leaves the loop, so
  // it ends. Jobs terminated in one round are removed in the next if the document is still too
  // large.
  while (true) {
    const std::size_t size = correction_outbox_json_size(document);
    if (size <= outbox_byte_limit) break;
    const auto before = jobs.size();
    // Finished jobs go first and all together, whatever their age, because losing them costs no
    // upload.
    std::erase_if(jobs, is_terminal);
    if (jobs.size() != before) {
      counts.byte_limit_terminal_removed += before - jobs.size();
      continue;
    }
    const std::uint64_t excess = size - outbox_byte_limit;
    const auto pending = pending_correction_ids_oldest_first(document);
    if (pending.empty()) break;
    std::uint64_t freed = 0;
    for (const auto& id : pending) {
      auto* job = find_job(document, id);
      if (job == nullptr) continue;
      // Raw text bytes only estimate the saving: JSON escapes add bytes and the error code takes
      // some back, hence the new measurement. With 5,000 bytes too many and oldest texts of 3,000
      // and 2,500 bytes, two jobs are given up and the third stays pending.
      freed = saturating_add(freed, saturating_add(job->payload.original_text.size(), job->payload.edited_text.size()));
      terminate_correction_job(*job, now_ms, "PERSONALIZATION_OUTBOX_BYTE_LIMIT");
      ++counts.byte_limit_pending_redacted;
      if (freed >= excess) break;
    }
  }
  return counts;
}

OutboxCompaction compact_correction_outbox(CorrectionOutboxFile& document, std::uint64_t now_ms) {
  auto counts = prune_correction_outbox(document, now_ms);
  if (counts.any()) core::log_info(outbox_log_target, counts.log_line());
  return counts;
}

}  // namespace velmora::personalization
