#pragma once

// The one background task that delivers queued corrections: per cycle the
// outbox's upkeep and any owed write first, then at most one due job of the
// signed-in account, signed, sent and reported back; when nothing is due it
// sleeps until the next job falls due (at most 5 s) or the outbox wakes it.
// The exit request ends it at the top of its next cycle; an upload under
// way finishes first.
//
// Clock, stopwatch and waits are seams, so tests drive cycles without
// sleeping real delays.

#include <chrono>
#include <cstdint>
#include <functional>

#include "hot_words/dictionary_client.h"
#include "personalization/correction_outbox.h"

namespace velmora::personalization {

// The requests, the clock and the waits; the signer is the speech client's.
struct WorkerSeams {
  hot_words::DictionaryHost host;
  std::function<hot_words::Outcome<realtime::RealtimeTicketSignedParameters>()> sign;
  std::function<std::uint64_t()> now_ms;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  // Waits for the wake or the limit, whichever comes first.
  std::function<void(WakeSignal&, std::chrono::milliseconds)> wait;
};
// The real clock, stopwatch and waits; host and signer are the caller's.
WorkerSeams system_worker_seams(hot_words::DictionaryHost host,
                                std::function<hot_words::Outcome<realtime::RealtimeTicketSignedParameters>()> sign);

bool is_account_retry_code(std::string_view code);

// Runs cycles until the outbox's stop request; clears workerRunning last.
void run_personalization_outbox(CorrectionOutbox& outbox, const WorkerSeams& seams);

// Starts the worker through `spawn` unless one runs (compare-and-swap on
// workerRunning), after logging the start-up counts.
void start_correction_outbox_recovery(const std::shared_ptr<CorrectionOutbox>& outbox, WorkerSeams seams,
                                      const std::function<void(std::function<void()>)>& spawn);

}  // namespace velmora::personalization
