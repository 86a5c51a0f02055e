#pragma once

// Keeps the outbox document small and free of stale text: empties the texts
// of finished jobs, gives up pending jobs that are too old or too many,
// forgets finished jobs after 30 days or beyond 256, and holds the whole
// compact JSON to 4 MiB. It works on a document the caller owns.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "personalization/correction_records.h"

namespace velmora::personalization {

inline constexpr std::uint64_t pending_expiry_ms = 604'799'999;  // older than this: at least 7 days
inline constexpr std::size_t pending_job_limit = 1024;
inline constexpr std::uint64_t terminal_retention_ms = 2'592'000'000;  // 30 days
inline constexpr std::size_t terminal_job_limit = 256;
inline constexpr std::size_t outbox_byte_limit = 4'194'304;

struct OutboxCompaction {
  std::uint64_t terminal_plaintext_redacted = 0;
  std::uint64_t expired_pending = 0;
  std::uint64_t expired_terminal = 0;
  std::uint64_t excess_pending = 0;
  std::uint64_t excess_terminal = 0;
  std::uint64_t byte_limit_terminal_removed = 0;
  std::uint64_t byte_limit_pending_redacted = 0;

  bool any() const;
  // "[personalization][outbox] action=compact terminalPlaintextRedacted=..."
  std::string log_line() const;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b);

void terminate_correction_job(CorrectionJob& job, std::uint64_t now_ms, std::string_view code);
std::vector<std::string> pending_correction_ids_oldest_first(const CorrectionOutboxFile& document);
std::size_t correction_outbox_json_size(const CorrectionOutboxFile& document);

OutboxCompaction prune_correction_outbox(CorrectionOutboxFile& document, std::uint64_t now_ms);
// Prunes and logs the compaction line when anything changed.
OutboxCompaction compact_correction_outbox(CorrectionOutboxFile& document, std::uint64_t now_ms);

}  // namespace velmora::personalization
