#pragma once

// The persistent queue between the user's edits of inserted text and the
// personalization service. A finished dictation binds its generation to the
// account that made it; a later correction of that generation becomes a job
// of that account (never of whoever is signed in by then), the whole
// document is rewritten, and the upload worker is woken.
//
// Entry points for the dictation completion and the helper bridge:
//   bind_correction_generation(outbox, generationId)   after the history item is stored
//   unbind_correction_generation(outbox, binding)      when tracking is abandoned
//   enqueue_correction_job(outbox, payload)            for each correction report
// Errors are texts for the log; nothing is thrown.
//
// Locks: the document lock (held across the file write, up to two retry
// pauses) and the bindings lock (map work only) are never held together;
// the login is copied through `current_login` before either is taken.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "personalization/correction_records.h"
#include "personalization/outbox_compaction.h"
#include "personalization/outbox_files.h"
#include "records/correction_binding.h"
#include "records/login_state.h"

namespace velmora::personalization {

inline constexpr std::string_view outbox_file_name = "personalization-correction-outbox.json";
inline constexpr std::uint64_t binding_lifetime_ms = 1'800'000;
inline constexpr std::size_t pending_soft_limit = 512;
inline constexpr std::uint64_t maintenance_interval_ms = 3'600'000;
inline constexpr std::uint64_t idle_wait_cap_ms = 5'000;

// A wake given while nobody waits is kept once; stop wakes the waiter. The
// waiter is a call, not a thread: the worker's waits hold no thread.
class WakeSignal {
 public:
  void notify();
  // Calls `woken` once at the next wake: at once, on this thread, when a
  // wake is kept, else on the thread that notifies. One waiter at a time: a
  // later call replaces one not yet called. The ticket names this call.
  std::uint64_t call_on_wake(std::function<void()> woken);
  // Drops the call of that ticket unless it has been made or replaced.
  void drop_wake_call(std::uint64_t ticket);

 private:
  std::mutex mutex_;
  bool pending_ = false;
  std::uint64_t ticket_ = 0;
  std::function<void()> woken_;
};

// The files, the clock, the pauses and new ids; the current login is the
// one member that reads another module (the application state).
struct OutboxSeams {
  std::shared_ptr<OutboxFiles> files;
  std::function<std::uint64_t()> now_ms;  // wall clock, 0 before the epoch
  std::function<void(std::chrono::milliseconds)> sleep;  // the pauses between write attempts
  std::function<records::LoginState()> current_login;      // a copy, taken under the app-state lock
  std::function<std::string()> new_id;                   // random UUID v4 text
};
// The real clock, sleeps, files and ids; `current_login` is the caller's.
OutboxSeams system_outbox_seams(std::function<records::LoginState()> current_login);

struct CorrectionBindingEntry {
  std::string account_key;
  std::string binding_id;
  std::uint64_t expires_at_ms = 0;
};

using records::CorrectionBinding;

struct DueCorrectionJob {
  std::string id;
  std::string account_key;
  GenerationCorrectionPayload payload;
  std::uint64_t revision = 0;
  std::uint32_t attempt_count = 0;
};

struct CorrectionUploadFailure {
  std::string code;      // blank: none
  std::string trace_id;  // blank: none
  std::uint16_t status = 0;
  bool retryable = false;
};

struct CorrectionOutbox {
  static constexpr std::string_view kStateName = "velmora_lib::personalization::CorrectionOutbox";

  explicit CorrectionOutbox(OutboxSeams seams) : seams(std::move(seams)) {}

  OutboxSeams seams;
  std::optional<std::filesystem::path> file_path;  // none: in memory only

  mutable std::mutex document_mutex;
  CorrectionOutboxFile document;
  bool persist_deferred = false;  // changes under document_mutex

  mutable std::mutex bindings_mutex;
  std::map<std::string, CorrectionBindingEntry> bindings;

  WakeSignal worker_wake;
  std::atomic<std::uint64_t> last_maintenance_at_ms{0};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> worker_running{false};

  // Snapshots for the worker, tests and the start-up line.
  CorrectionOutboxFile snapshot() const;
  bool deferred() const;
};

// Always an outbox: every failure falls back to an empty one, with or
// without persistence, and says why in the log.
std::shared_ptr<CorrectionOutbox> load_correction_outbox(const Result<std::filesystem::path>& data_folder,
                                                         OutboxSeams seams);

Result<CorrectionBinding> bind_correction_generation(CorrectionOutbox& outbox, const std::string& generation_id);
void unbind_correction_generation(CorrectionOutbox& outbox, const CorrectionBinding& binding);
Result<void> enqueue_correction_job(CorrectionOutbox& outbox, const GenerationCorrectionPayload& payload);

std::set<std::string> current_account_keys(const CorrectionOutbox& outbox);
bool current_login_has_account_key(const CorrectionOutbox& outbox, std::string_view key);

bool is_correction_job_due(const std::set<std::string>& keys, std::uint64_t now_ms, const CorrectionJob& job);
std::optional<DueCorrectionJob> next_due_correction_job(CorrectionOutbox& outbox, const std::set<std::string>& keys,
                                                        std::uint64_t now_ms);
std::uint64_t next_correction_due_in(CorrectionOutbox& outbox, const std::set<std::string>& keys,
                                     std::uint64_t now_ms);
bool ack_correction_job(CorrectionOutbox& outbox, const DueCorrectionJob& job);
bool record_correction_failure(CorrectionOutbox& outbox, const DueCorrectionJob& job,
                               const CorrectionUploadFailure& failure, std::uint64_t now_ms);
void maintain_correction_outbox(CorrectionOutbox& outbox, std::uint64_t now_ms);

// true: an owed write was done; false: none was owed; a text: the write failed again.
using FlushOutcome = std::variant<bool, std::string>;
FlushOutcome flush_deferred_correction_outbox(CorrectionOutbox& outbox);

// The exit request: the worker ends at the start of its next cycle.
void request_correction_outbox_stop(CorrectionOutbox& outbox);

// The file write itself: a new temporary file beside the target, written,
// flushed to disk and moved onto the target; every failure removes it.
Result<void> write_correction_outbox_file(OutboxFiles& files, const std::filesystem::path& path,
                                          const CorrectionOutboxFile& document, const std::string& unique);
// Up to `attempts` writes (at least 1), pausing 25 ms after the first failed
// one and 100 ms after each later one.
Result<void> write_correction_outbox_with_retry(CorrectionOutbox& outbox, const std::filesystem::path& path,
                                                const CorrectionOutboxFile& document, unsigned attempts);

std::uint64_t retry_delay_ms(std::uint32_t attempt_count);

}  // namespace velmora::personalization
