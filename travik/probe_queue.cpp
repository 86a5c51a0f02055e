/*
 * Answers probe requests on one detached worker thread, so a slow probe does not hold up the
 * caller. queue() stamps a request with the next generation number, stores it and wakes the
 * worker; serve() takes it out, probes without holding the queue's mutex and sends one event line
 * through the request's own sink. Both sides work on a shared state object that the worker also
 * owns, so it outlives the queue if a probe is still running.
 */
#include "travik/probe_queue.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/helper_line.h"

namespace travik {

namespace {

struct ProbeRequest {
  std::uint64_t number = 0;
  std::string request_id;
  std::uint64_t target = 0;
  LineSink reply;
};

}  // namespace

struct ProbeQueue::Shared {
  std::shared_ptr<InputTargetProbe> probe;
  std::function<std::uint64_t()> now_ms;

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ProbeRequest> pending;  // guarded by mutex
  std::string active_dictation_id;      // guarded by mutex
  bool worker_started = false;          // guarded by mutex
  bool stopping = false;                // guarded by mutex
  // Changed only under the mutex; the worker reads it without, after a probe.
  std::atomic<std::uint64_t> generation{0};

  void serve();
};

void ProbeQueue::Shared::serve() {
  for (;;) {
    ProbeRequest request;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [this] { return stopping || pending.has_value(); });
      // Stopping is tested before the request is taken, so one still waiting at shutdown gets no
      // answer.
      if (stopping) return;
      request = std::move(*pending);
      pending.reset();
    }
    const std::uint64_t started_ms = now_ms();
    const ProbeOutcome outcome = probe->examine(request.target);
    // Without a result the verdict is unknown and the outcome's own reason is reported in place of
    // the result's.
    const InputTargetVerdict verdict =
        outcome.result.has_value() ? outcome.result->verdict : InputTargetVerdict::unknown;
    const std::string_view reason = outcome.result.has_value() ? outcome.result->reason : outcome.reason;
    // A dictation started, or a newer request came, while this one ran.
    if (generation.load() != request.number) continue;
    request.reply(velmora::helper_line::format_event(
        velmora::helper_line::EventKind::input_target_capability,
        {request.request_id, verdict_word(verdict), reason, std::to_string(request.target),
         std::to_string(now_ms() - started_ms)}));
  }
}

ProbeQueue::ProbeQueue(std::shared_ptr<InputTargetProbe> probe, std::function<std::uint64_t()> now_ms)
    : shared_(std::make_shared<Shared>()) {
  shared_->probe = std::move(probe);
  shared_->now_ms = std::move(now_ms);
}

ProbeQueue::~ProbeQueue() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->changed.notify_all();
}

void ProbeQueue::queue(std::string request_id, std::uint64_t target, LineSink reply) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  // fetch_add returns the old value, hence the + 1. If request 5 is being probed when this makes
  // the number 6, the worker finds 6 instead of 5 and drops its answer.
  const std::uint64_t number = shared_->generation.fetch_add(1) + 1;
  // A request still waiting is dropped unanswered: latest wins.
  shared_->pending = ProbeRequest{number, std::move(request_id), target, std::move(reply)};
  if (!shared_->worker_started) {
    // The worker keeps the shared state alive; the queue never joins it.
    std::thread(&Shared::serve, shared_).detach();
    // Set after the thread exists, so a failed start leaves the flag false.
    shared_->worker_started = true;
  }
  lock.unlock();
  shared_->changed.notify_one();
}

void ProbeQueue::dictation_started(std::string_view trace_id) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->active_dictation_id.assign(trace_id);
  shared_->generation.fetch_add(1);
  shared_->pending.reset();
}

void ProbeQueue::dictation_cancelled(std::string_view trace_id) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // A late cancel for an earlier dictation must not silence probes queued since another one began.
  if (shared_->active_dictation_id != trace_id) return;
  shared_->active_dictation_id.clear();
  shared_->generation.fetch_add(1);
  shared_->pending.reset();
}

}  // namespace travik
