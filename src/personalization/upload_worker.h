#pragma once

// The one background task that delivers queued corrections: per cycle the
// outbox's upkeep and any owed write first, then at most one due job of the
// signed-in account, signed, sent and reported back; when nothing is due it
// waits until the next job falls due (at most 5 s) or the outbox wakes it.
// The exit request ends it at the top of its next cycle; an upload under
// way finishes first, or ends with the runtime's stop.
//
// The cycles wait on the network: they run on the runtime's services lane,
// never its blocking pool, and a wait between them is a timer and a wake-up
// call that hold no thread at all.
//
// Clock, stopwatch, waits and the start are seams, so tests drive cycles
// without sleeping real delays.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "hot_words/dictionary_client.h"
#include "personalization/correction_outbox.h"

namespace velmora::core {
class Runtime;
}  // namespace velmora::core

namespace velmora::personalization {

// The requests, the clock and the waits; the signer is the speech client's.
struct WorkerSeams {
  hot_words::DictionaryHost host;
  std::function<hot_words::Outcome<realtime::RealtimeTicketSignedParameters>()> sign;
  std::function<std::uint64_t()> now_ms;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  // Returns at once; calls `then` once the wake fires or the limit has
  // passed, whichever comes first.
  std::function<void(WakeSignal&, std::chrono::milliseconds, std::function<void()> then)> wait;
  // Runs the first cycles.
  std::function<void(std::function<void()>)> spawn;
};
// The real clock, stopwatch and waits, on `runtime`: the cycles on its
// services lane, the waits on its timers. Host and signer are the caller's.
WorkerSeams system_worker_seams(hot_words::DictionaryHost host,
                                std::function<hot_words::Outcome<realtime::RealtimeTicketSignedParameters>()> sign,
                                core::Runtime& runtime);

bool is_account_retry_code(std::string_view code);

// Runs cycles until one has to wait, and hands the rest to the wait; clears
// workerRunning once it sees the outbox's stop request.
void run_personalization_outbox(const std::shared_ptr<CorrectionOutbox>& outbox,
                                const std::shared_ptr<const WorkerSeams>& seams);

// Starts the worker through the seams' spawn unless one runs
// (compare-and-swap on workerRunning), after logging the start-up counts.
void start_correction_outbox_recovery(const std::shared_ptr<CorrectionOutbox>& outbox, WorkerSeams seams);

}  // namespace velmora::personalization
