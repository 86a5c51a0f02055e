/*
 * Delivers the outbox's queued corrections one at a time and wires the worker to the real clock,
 * timers and network lane. The start function claims the running flag and spawns the loop; each
 * pass does upkeep, retries an owed write and tries one upload. A pass that sent or failed a job
 * goes straight to the next one, while an idle pass hands the loop itself to the wait seam as a
 * continuation. The running flag stays set across those waits, so a second start is refused until
 * the loop has seen a stop request.
 */
#include "personalization/upload_worker.h"

#include <array>
#include <atomic>
#include <limits>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "core/log.h"
#include "core/runtime.h"
#include "personalization/correction_upload.h"
#include "personalization/outbox_log.h"

namespace velmora::personalization {
namespace {

using hot_words::error_of;

void info(const std::string& line) { core::log_info(outbox_log_target, "[personalization][outbox] action=" + line); }
void warn(const std::string& line) { core::log_warn(outbox_log_target, "[personalization][outbox] action=" + line); }

std::string job_fields(const DueCorrectionJob& job) {
  return "jobId=" + job.id + " generationId=" + job.payload.generation_id + " revision=" + std::to_string(job.revision);
}

void report_correction_failure(CorrectionOutbox& outbox, const WorkerSeams& seams, const DueCorrectionJob& job,
                               const CorrectionUploadFailure& failure) {
  // False means the outbox did not record the failure for this job, so it is logged as stale and
  // nothing else happens.
  if (record_correction_failure(outbox, job, failure, seams.now_ms())) {
    warn(std::string(failure.retryable ? "retry" : "terminal") + " " + job_fields(job) +
         " status=" + std::to_string(failure.status) + " code=" + core::log_value(failure.code));
  } else {
    info("failure-stale " + job_fields(job));
  }
}

// Reads the account keys afresh, because the login may have changed since the cycle that found
// nothing to send.
std::chrono::milliseconds idle_wait(CorrectionOutbox& outbox, const WorkerSeams& seams) {
  const auto keys = current_account_keys(outbox);
  return std::chrono::milliseconds(next_correction_due_in(outbox, keys, seams.now_ms()));
}

// A wait between cycles: whichever of the timer and the wake comes first
// hands the next cycles to the lane; the other then finds it ended.
struct IdleWait {
  explicit IdleWait(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  std::atomic<bool> ended{false};
  // Kept, not moved out, so that what it holds lives as long as the wait.
  std::function<void()> then;
};

// One cycle; false when nothing could be sent and the idle wait is due.
bool upload_one(CorrectionOutbox& outbox, const WorkerSeams& seams) {
  const auto keys = current_account_keys(outbox);
  if (keys.empty()) return false;
  auto due = next_due_correction_job(outbox, keys, seams.now_ms());
  if (!due.has_value()) return false;
  const DueCorrectionJob& job = *due;
  // A job whose account signed out meanwhile is left as it is: not sent,
  // not counted.
  if (!current_login_has_account_key(outbox, job.account_key)) return false;
  auto signed_params = seams.sign();
  if (const auto* error = error_of(signed_params)) {
    // A signing failure counts against the job like a failed upload, with the signer's own
    // retryable flag. Returning true makes the loop look for another due job at once.
    report_correction_failure(outbox, seams, job, {error->code, error->trace_id, error->status, error->retryable});
    return true;
  }
  // Asked a second time because signing can take a while and the account may have signed out
  // during it.
  if (!current_login_has_account_key(outbox, job.account_key)) return false;

  // The count in the log includes the attempt now starting: 0 earlier attempts gives 1. At
  // 4294967295 it stays put, since adding one would wrap to 0.
  const std::uint32_t attempt =
      job.attempt_count == std::numeric_limits<std::uint32_t>::max() ? job.attempt_count : job.attempt_count + 1;
  info("request-start " + job_fields(job) + " attempt=" + std::to_string(attempt) +
       " requestStartedAtMs=" + std::to_string(seams.now_ms()));
  // The duration comes from the monotonic clock, so a change of the system time during the upload
  // does not distort it; the logged start and end times use the wall clock.
  const auto started = seams.monotonic();
  auto uploaded = upload_generation_correction(seams.host, job.account_key,
                                               std::get<realtime::RealtimeTicketSignedParameters>(signed_params),
                                               job.payload);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(seams.monotonic() - started).count();
  const std::string elapsed_text = std::to_string(elapsed < 0 ? 0 : elapsed);
  const std::string completed_text = std::to_string(seams.now_ms());
  if (const auto* error = error_of(uploaded)) {
    // Some account codes are retried even when the error itself says otherwise:
    // AUTH_RETRY_REQUIRED with retryable false is still recorded as a retry.
    const bool retry = error->retryable || is_account_retry_code(error->code);
    warn("request-failed " + job_fields(job) + " attempt=" + std::to_string(attempt) + " requestElapsedMs=" +
         elapsed_text + " requestCompletedAtMs=" + completed_text + " status=" + std::to_string(error->status) +
         " code=" + core::log_value(error->code) + " retryable=" + (retry ? "true" : "false"));
    report_correction_failure(outbox, seams, job, {error->code, error->trace_id, error->status, retry});
    return true;
  }
  if (ack_correction_job(outbox, job)) {
    info("ack " + job_fields(job) + " attempts=" + std::to_string(attempt) + " requestElapsedMs=" + elapsed_text +
         " requestCompletedAtMs=" + completed_text);
  } else {
    info("ack-stale " + job_fields(job));
  }
  return true;
}

}  // namespace

WorkerSeams system_worker_seams(hot_words::DictionaryHost host,
                                std::function<hot_words::Outcome<realtime::RealtimeTicketSignedParameters>()> sign,
                                core::Runtime& runtime) {
  WorkerSeams seams;
  seams.host = std::move(host);
  seams.sign = std::move(sign);
  // A system clock set before 1970 yields 0; casting the negative count to unsigned would give a
  // huge time instead.
  seams.now_ms = [] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
  };
  seams.monotonic = [] { return std::chrono::steady_clock::now(); };
  // The seams hold a plain pointer, so the runtime must outlive them and every wait they started.
  core::Runtime* on = &runtime;
  seams.spawn = [on](std::function<void()> cycles) {
    on->spawn_network(core::NetworkLane::services, std::move(cycles));
  };
  seams.wait = [on](WakeSignal& wake, std::chrono::milliseconds limit, std::function<void()> then) {
    auto idle = std::make_shared<IdleWait>(on->io());
    // Stored before the wake call is registered, because a wake from another thread may use it
    // straight away.
    idle->then = std::move(then);
    const auto end = [on](IdleWait& ended) {
      // The exchange returns the previous value: the first caller sees false and starts the
      // cycles, the second sees true and leaves. Without it a wake close to the limit would start
      // two loops.
      if (ended.ended.exchange(true)) return;
      on->spawn_network(core::NetworkLane::services, ended.then);
    };
    // Holds the wait weakly. The continuation owns the outbox and the outbox owns the wake signal,
    // so a strong pointer here would close an ownership cycle.
    const std::uint64_t ticket = wake.call_on_wake([weak = std::weak_ptr<IdleWait>(idle), end] {
      if (auto waiting = weak.lock()) end(*waiting);
    });
    idle->timer.expires_after(limit);
    // The handler keeps the wait alive until the timer ends; `then` keeps
    // the outbox, and so `wake`, alive with it.
    idle->timer.async_wait([idle, end, &wake, ticket](const std::error_code& error) {
      // A cancelled timer reports an error and starts no further cycle.
      if (error) return;
      // Runs at the limit even when the wake came first, as the wake does not cancel the timer;
      // the ticket may then belong to a call already made.
      wake.drop_wake_call(ticket);
      end(*idle);
    });
  };
  return seams;
}

bool is_account_retry_code(std::string_view code) {
  static constexpr std::array<std::string_view, 4> codes = {"AUTH_RETRY_REQUIRED", "AUTH_VERIFICATION_FAILED",
                                                            "AUTH_VERIFICATION_PENDING",
                                                            "VELMORA_AUTH_SIGNED_OUT_HANDLED"};
  for (auto known : codes) {
    if (code == known) return true;
  }
  return false;
}

void run_personalization_outbox(const std::shared_ptr<CorrectionOutbox>& outbox,
                                const std::shared_ptr<const WorkerSeams>& seams) {
  // Owns both the outbox and the seams, so they survive a wait during which no cycle is running.
  // The wait returns at once, so repeated waits do not deepen the stack.
  const auto again = [outbox, seams] { run_personalization_outbox(outbox, seams); };
  while (true) {
    // Checked before each job, so a stop request takes effect between two uploads and a later
    // start can claim the flag again.
    if (outbox->stop_requested.load()) {
      outbox->worker_running.store(false);
      return;
    }
    maintain_correction_outbox(*outbox, seams->now_ms());
    auto flushed = flush_deferred_correction_outbox(*outbox);
    if (const auto* error = std::get_if<std::string>(&flushed)) {
      warn("persist-retry-failed error=" + *error);
      // While the owed write keeps failing nothing is uploaded; the cycle is tried again after one
      // second or an earlier wake.
      seams->wait(outbox->worker_wake, std::chrono::milliseconds(1'000), again);
      return;
    }
    if (std::get<bool>(flushed)) info("persist-recovered");
    if (!upload_one(*outbox, *seams)) {
      seams->wait(outbox->worker_wake, idle_wait(*outbox, *seams), again);
      return;
    }
  }
}

void start_correction_outbox_recovery(const std::shared_ptr<CorrectionOutbox>& outbox, WorkerSeams seams) {
  bool expected = false;
  if (!outbox->worker_running.compare_exchange_strong(expected, true)) return;
  // Cleared before the spawn, since a request left from an earlier run would end the new worker in
  // its first cycle.
  outbox->stop_requested.store(false);
  std::size_t pending = 0;
  std::size_t terminal = 0;
  {
    // The lock covers the count only and is released before logging and spawning.
    std::lock_guard lock(outbox->document_mutex);
    for (const auto& job : outbox->document.jobs) {
      (job.state == CorrectionJobState::pending ? pending : terminal) += 1;
    }
  }
  info("startup-recovery pending=" + std::to_string(pending) + " terminal=" + std::to_string(terminal));
  auto shared = std::make_shared<const WorkerSeams>(std::move(seams));
  shared->spawn([outbox, shared] { run_personalization_outbox(outbox, shared); });
}

}  // namespace velmora::personalization
