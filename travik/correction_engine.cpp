/*
 * Carries one tracked insertion at a time from its request to a final status line. submit_request
 * finishes the previous observation, creates a new one under the next sequence number and leaves a
 * job; run_observation then waits for the paste, locates the inserted text and samples the field
 * after keys. Field readings run with the observation's mutex released so that cancellation,
 * typing and the watchdog can act, which is why finished is tested again after each one.
 * engine_mutex is taken before request_mutex or an observation's mutex. Sinks may be called with
 * these locks held, so a sink must not call back into the engine.
 */
#include "travik/correction_engine.h"

#include <atomic>
#include <thread>
#include <utility>

#include "travik/correction_reports.h"
#include "travik/edit_comparison.h"

namespace travik {
namespace {

// At four digits per unit this admits 20000 UTF-16 units.
constexpr std::size_t kMaxHexDigits = 80000;

// Uppercase digits are refused like any other character: 'b' gives 11, 'B' gives -1.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Takes the lowest four bits first and puts each digit in front, without padding, so 26 becomes
// "1a". The test stands at the end of the loop so that 0 still yields "0".
std::string hex_lower(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return out;
}

}  // namespace

bool read_snapshot_for_correction(std::uint64_t& backoff_tick, mirelle::EditableInputSnapshot& snapshot,
                                  bool with_selection, bool readings_possible, const SnapshotWorkerRunner& run_worker,
                                  const std::function<std::uint64_t()>& tick_ms,
                                  const std::function<void(std::string_view)>& write_stderr) {
  // Taken before the worker runs, so the back-off counts from the start of the reading: one begun
  // at tick 10000 that times out blocks calls up to 14999, and a call at 15000 starts a worker
  // again.
  const std::uint64_t now = tick_ms();
  snapshot = mirelle::EditableInputSnapshot{};
  // A worker could only answer "no input"; starting one would only cost a
  // process, and under load a slow start would read as a hung provider.
  if (!readings_possible || now < backoff_tick) return false;
  const SnapshotWorkerRun run = run_worker(with_selection, snapshot);
  switch (run.result) {
    case mirelle::SnapshotWorkerResult::snapshot_read:
      return true;
    // This is an answer, not a failure, so it sets no back-off and the next call may start a
    // worker at once.
    case mirelle::SnapshotWorkerResult::no_input:
      return false;
    case mirelle::SnapshotWorkerResult::timed_out:
      // A provider that hung once likely hangs again: do not start a worker
      // into it for a while.
      backoff_tick = now + kSnapshotBackoffMs;
      write_stderr("correction_snapshot:status=timeout");
      return false;
    case mirelle::SnapshotWorkerResult::failed:
      backoff_tick = now + kSnapshotBackoffMs;
      // A worker that never started or was killed has no exit code; it is
      // not reported as exit 0.
      write_stderr(std::string("correction_snapshot:status=worker-failure exit=") +
                   (run.exit_code ? "0x" + hex_lower(*run.exit_code) : std::string("none")));
      return false;
  }
  return false;
}

// Bad input yields an empty string, not the part decoded so far: "00410042" gives "AB", but
// "0041004G" gives nothing. Callers therefore cannot tell malformed from empty input.
std::u16string utf16_from_hex(std::string_view hex) {
  if (hex.empty() || hex.size() > kMaxHexDigits || hex.size() % 4 != 0) return {};
  std::u16string text;
  text.reserve(hex.size() / 4);
  for (std::size_t i = 0; i < hex.size(); i += 4) {
    std::uint32_t unit = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
      const int digit = hex_digit(hex[k]);
      if (digit < 0) return {};
      // The most significant digit comes first: "20ac" grows through 0x2, 0x20 and 0x20a to
      // 0x20ac. Surrogates are not paired or checked; each half is simply one unit.
      unit = (unit << 4) | static_cast<std::uint32_t>(digit);
    }
    if (unit == 0) return {};
    text.push_back(static_cast<char16_t>(unit));
  }
  return text;
}

// Held through a shared_ptr by the engine and by both threads, so it outlives the engine object
// for as long as a thread still runs.
struct CorrectionEngine::State {
  CorrectionEngineSystem system;

  std::mutex engine_mutex;
  std::condition_variable engine_changed;
  std::shared_ptr<CorrectionObservation> active;  // guarded by engine_mutex
  std::string tracked_generation_id;              // guarded by engine_mutex
  bool paste_dispatched = false;                  // guarded by engine_mutex
  // Changed under engine_mutex, read without it by a running job.
  std::atomic<std::uint64_t> sequence{0};

  std::mutex request_mutex;
  std::condition_variable request_changed;
  std::optional<CorrectionTrackingRequest> pending;  // guarded by request_mutex
  // Written with both mutexes held, so a thread holding either one cannot miss the change between
  // testing it and starting to wait.
  bool stopping = false;                             // guarded by request_mutex and engine_mutex
  std::once_flag threads_started;

  // The caller holds the observation's mutex. Handing over engine_changed wakes the watchdog,
  // which would otherwise keep sleeping towards the deadline of an observation that has ended.
  void finish(CorrectionObservation& observation, std::string_view reason, bool allow_learning) {
    finish_correction_observation(observation, reason, allow_learning, system.clock, &engine_changed);
  }
  void write_status(CorrectionObservation& observation, std::string_view status, std::string_view detail) {
    observation.request.sink(correction_status_line(status, detail, observation.request.generation_id));
  }
  std::uint64_t now() { return system.clock.tick_ms(); }

  void run_observation(const CorrectionTrackingRequest& job);
  // An error of the engine ends only this job's observation.
  void run_job(const CorrectionTrackingRequest& job);
  bool locate(CorrectionObservation& observation, std::unique_lock<std::mutex>& lock);
  void observe(CorrectionObservation& observation, std::unique_lock<std::mutex>& lock);
  // Step 10: true when the observation ended.
  bool sample(CorrectionObservation& observation, std::unique_lock<std::mutex>& lock);
  void serve();
  void watch();
  void cancel_active_locked();
};

namespace {

// Starts with a space because it is appended to other diagnostic text, as in " rawLength=12
// fullLength=40 selectionLength=0", where only 12 of 40 units were read.
std::string field_facts(const mirelle::EditableInputSnapshot& snapshot) {
  return " rawLength=" + std::to_string(snapshot.text.size()) + " fullLength=" +
         std::to_string(snapshot.full_units) + " selectionLength=" + std::to_string(snapshot.selection);
}

}  // namespace

// Runs on the worker and leaves early whenever another thread has ended the observation. It holds
// a shared_ptr of its own, since a new request may replace active while this job is still running.
void CorrectionEngine::State::run_observation(const CorrectionTrackingRequest& job) {
  std::shared_ptr<CorrectionObservation> observation;
  {
    std::lock_guard<std::mutex> lock(engine_mutex);
    // A request or cancellation that came after this job was queued has raised the sequence. Such
    // a job ends here without output, because its observation was already finished by whoever
    // raised it.
    if (sequence.load() != job.sequence || !active || active->request.sequence != job.sequence) return;
    observation = active;
  }
  {
    std::lock_guard<std::mutex> lock(observation->mutex);
    if (observation->finished) return;
  }
  write_status(*observation, "prepared", "post-dispatch-observer");

  {
    std::unique_lock<std::mutex> lock(engine_mutex);
    const std::uint64_t until = now() + kPasteDispatchWaitMs;
    // engine_changed is also notified for typing, finishes and new requests, so each wake-up tests
    // all the conditions again. With a limit of 15000 ms, a wait begun at tick 2000 gives up at
    // 17000.
    while (!paste_dispatched && sequence.load() == job.sequence && now() < until) {
      system.wait_until(lock, engine_changed, until);
    }
    // After a cancellation or a newer request the observation is already finished and finish does
    // nothing, so this reason is reported only when the wait really ran out.
    if (!paste_dispatched || sequence.load() != job.sequence) {
      std::lock_guard<std::mutex> observation_lock(observation->mutex);
      finish(*observation, "paste-not-dispatched", false);
      return;
    }
  }

  // From here on the observation's mutex is held, except during field readings and waits.
  // engine_mutex is no longer held, which keeps the lock order intact.
  std::unique_lock<std::mutex> lock(observation->mutex);
  observation->paste_dispatched_at = now();
  PostSnapshotFinishGuard finish_timing(job.generation_id, observation->paste_dispatched_at);
  // Written once, at whichever point the engine leaves this observation.
  struct LeaveTiming {
    PostSnapshotFinishGuard& guard;
    const LineSink& sink;
    State& state;
    // Runs on each return and also when an exception passes through. An exception leaving a
    // destructor would terminate the process, so a failing sink is ignored here.
    ~LeaveTiming() {
      try {
        guard.complete(sink, state.now());
      } catch (...) {
      }
    }
  } leave_timing{finish_timing, job.sink, *this};
  job.sink(correction_timing_line("post-snapshot-start", 0, job.generation_id));

  if (!locate(*observation, lock)) return;
  if (observation->finished) return;
  // locate also returns true when its attempts are used up, so anchored is what tells success. The
  // reason separates a field that was read without a match from one that could never be read.
  if (!observation->anchored) {
    finish(*observation, observation->snapshot_seen ? "inserted-text-not-found" : "post-insertion-snapshot-unavailable",
           false);
    return;
  }
  observation->changed.notify_all();
  write_status(*observation, "started", "keyboard-driven-input-observer");
  observe(*observation, lock);
}

// False when the engine has to stop at once (finished or too long).
bool CorrectionEngine::State::locate(CorrectionObservation& observation, std::unique_lock<std::mutex>& lock) {
  const std::u16string& inserted = observation.request.inserted_text_utf16;
  // Five attempts with 250 ms between them add up to about one second of waiting, plus the time of
  // the readings. A failed reading uses up an attempt just as a missing text does.
  for (int attempt = 1; attempt <= kLocateAttempts; ++attempt) {
    if (observation.finished) return false;
    mirelle::EditableInputSnapshot snapshot;
    lock.unlock();
    const bool read = system.read_snapshot(snapshot, false);
    lock.lock();
    // While the lock was released the observation may have been cancelled or replaced, and a
    // snapshot stored now would refill what finishing had cleared.
    if (observation.finished) return false;
    bool located = false;
    if (read) {
      apply_observation_snapshot(observation, snapshot);
      // A field of exactly 200000 units is still accepted. Too long a field ends the observation
      // at once, as further attempts would only read the same large field again.
      if (snapshot.full_units > kMaxFieldUnits) {
        finish(observation, "actual-content-too-long", false);
        return false;
      }
      bool found_anywhere = false;
      located = arm_edit_tracker(observation.tracker, snapshot.text, inserted, snapshot.caret, snapshot.selection,
                                 now(), found_anywhere);
      // These two facts must follow apply_observation_snapshot, which resets them to false for
      // each new reading. Once the input observation has been sent they stay as reported.
      if (!observation.input_observation_sent) {
        observation.range_searched = true;
        observation.inserted_text_found = found_anywhere;
      }
      if (!located && found_anywhere) {
        // Present but ambiguous: the caret and selection tell which copy.
        mirelle::EditableInputSnapshot selected;
        lock.unlock();
        const bool second = system.read_snapshot(selected, true);
        lock.lock();
        if (observation.finished) return false;
        // Focus may have moved between the two readings. Arming the tracker on another element
        // would compare later edits with the wrong text, so a mismatch only leads to the next
        // attempt.
        if (second && same_input_element(observation.latest_snapshot, selected)) {
          apply_observation_snapshot(observation, selected);
          if (selected.full_units <= kMaxFieldUnits) {
            located = arm_edit_tracker(observation.tracker, selected.text, inserted, selected.caret,
                                       selected.selection, now(), found_anywhere);
            if (!observation.input_observation_sent) {
              observation.range_searched = true;
              observation.inserted_text_found = found_anywhere;
            }
          }
        }
      }
    }
    if (located) {
      // Set before the input observation is emitted, because that report takes its range_located
      // from it. Typing is ignored until this point, so no sample can be due earlier.
      observation.anchored = true;
      emit_correction_diagnostic(observation, "phase=baseline " + describe_edit_tracker(observation.tracker) +
                                                  field_facts(observation.latest_snapshot));
      emit_input_observation(observation, "initial-snapshot", now());
      observation.terminal_deadline = now() + kTrackerArmedMs;
      write_status(observation, observation.request.operation_type == "POLISH" ? "armed" : "observed",
                   "post-insertion-snapshot");
      return true;
    }
    // No wait follows the last attempt. The inner loop is needed because changed can be notified
    // before the 250 ms are over, and a finish has to break the wait at once.
    if (attempt < kLocateAttempts) {
      const std::uint64_t until = now() + kLocateRetryMs;
      while (!observation.finished && now() < until) system.wait_until(lock, observation.changed, until);
    }
  }
  return true;
}

// Sleeps until the nearest of three times and then decides again from the current state, so an
// early wake-up does no harm. The terminal deadline is tested first and wins over a stable edit or
// a sample due at the same tick.
void CorrectionEngine::State::observe(CorrectionObservation& observation, std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (observation.finished) return;
    const std::uint64_t current = now();
    if (current >= observation.terminal_deadline) {
      finish(observation, "timeout", true);
      return;
    }
    // A due time of 0 means that nothing is scheduled. If a reading ends at tick 1500 with an edit
    // pending, stable_due is 1900; without another key the edit is final then, while a key at 1700
    // clears it and schedules a new sample.
    if (observation.stable_due != 0 && current >= observation.stable_due) {
      if (observation.tracker.pending && observation.activity_count == observation.activity_count_at_read_start) {
        finish(observation, "stable-edit", true);
        return;
      }
      observation.stable_due = 0;
    }
    if (observation.sample_due != 0 && now() >= observation.sample_due) {
      if (sample(observation, lock)) return;
      // sample may have moved the deadlines, so the loop starts over instead of sleeping with
      // values computed before the reading.
      continue;
    }
    std::uint64_t until = observation.terminal_deadline;
    if (observation.sample_due != 0) until = std::min(until, observation.sample_due);
    if (observation.stable_due != 0) until = std::min(until, observation.stable_due);
    system.wait_until(lock, observation.changed, until);
  }
}

bool CorrectionEngine::State::sample(CorrectionObservation& observation, std::unique_lock<std::mutex>& lock) {
  // Cleared before the reading, not after it: a key pressed while the lock is released sets
  // sample_due again, and that request for a newer sample must survive.
  observation.sample_due = 0;
  observation.activity_count_at_read_start = observation.activity_count;
  // If the watchdog finishes the observation during a stuck reading, these values let the final
  // diagnostic show that a reading was under way and for how long.
  observation.read_in_flight = true;
  observation.read_started_at = now();
  ++observation.reads_started;
  mirelle::EditableInputSnapshot snapshot;
  lock.unlock();
  const bool read = system.read_snapshot(snapshot, false);
  lock.lock();
  observation.read_in_flight = false;
  ++observation.reads_completed;
  if (read) ++observation.successful_reads;
  observation.last_read_duration = now() - observation.read_started_at;
  emit_correction_diagnostic(observation, "phase=sample seq=" + std::to_string(observation.reads_completed) +
                                              " captured=" + (read ? "1" : "0") +
                                              " elapsedMs=" + std::to_string(observation.last_read_duration) +
                                              " rawLength=" + std::to_string(snapshot.text.size()));
  // Tested only after the counters are updated, so a reading that outlived its observation still
  // gets its diagnostic line but changes no result.
  if (observation.finished) return true;
  const std::uint64_t current = now();
  // The endings from here to the rewrite test come before the new snapshot is stored. The tracker
  // and latest_snapshot therefore still describe the last good reading, and an edit pending from
  // it can be reported.
  if (!read) {
    ++observation.unavailable_reads;
    finish(observation, "input-unavailable", true);
    return true;
  }
  if (!same_input_element(observation.latest_snapshot, snapshot)) {
    finish(observation, "target-changed", true);
    return true;
  }
  if (snapshot.text.empty()) {
    finish(observation, "input-cleared", true);
    return true;
  }
  // The limit is exclusive: with the last key at tick 5000, a reading at 5999 counts as recent and
  // one at 6000 does not. Without a recent key a large change goes on to evaluate_edit.
  const bool recent_key = observation.last_activity != 0 && current - observation.last_activity < kRecentKeyMs;
  if (recent_key && is_large_modification(observation.tracker, snapshot.text)) {
    // The second test catches a plain Enter followed by other keys within the same second, where
    // the last key alone would no longer show it.
    const bool enter = observation.last_activity_was_enter ||
                       (observation.last_plain_enter != 0 && current - observation.last_plain_enter < kRecentKeyMs);
    // A rewrite confirmed with Enter is the user's final text; one without
    // it is still being typed and would teach the wrong thing.
    finish(observation, enter ? "press-enter" : "large-modification", enter);
    return true;
  }
  apply_observation_snapshot(observation, snapshot);
  const EditEvaluation evaluation = evaluate_edit(observation.tracker, snapshot.text, current);
  if (!evaluation.diagnostic.empty()) {
    emit_correction_diagnostic(observation, "phase=observe " + evaluation.diagnostic + field_facts(snapshot));
  }
  // The watchdog and observe go by terminal_deadline, so it has to follow the tracker's own
  // deadline after each evaluation. Notifying engine_changed makes the watchdog drop the time it
  // was sleeping towards.
  observation.terminal_deadline = observation.tracker.deadline;
  observation.changed.notify_all();
  engine_changed.notify_all();
  if (evaluation.deadline_reached) {
    finish(observation, "timeout", true);
    return true;
  }
  const bool key_during_sample = observation.activity_count != observation.activity_count_at_read_start;
  // A key during the reading means that the text may already be out of date, so no stability
  // period starts; that key has scheduled another sample.
  observation.stable_due = observation.tracker.pending && !key_during_sample ? current + kStableEditMs : 0;
  return false;
}

// Unwinding has released the observation's mutex before the handler locks it again. The sequence
// test keeps an error of an old job from ending the observation of a newer request.
void CorrectionEngine::State::run_job(const CorrectionTrackingRequest& job) {
  try {
    run_observation(job);
  } catch (...) {
    try {
      std::shared_ptr<CorrectionObservation> observation;
      {
        std::lock_guard<std::mutex> lock(engine_mutex);
        observation = active;
      }
      if (observation && observation->request.sequence == job.sequence) {
        std::lock_guard<std::mutex> lock(observation->mutex);
        finish(*observation, "provider-exception", false);
      }
    } catch (...) {
    }
  }
}

void CorrectionEngine::State::serve() {
  for (;;) {
    CorrectionTrackingRequest job;
    {
      std::unique_lock<std::mutex> lock(request_mutex);
      request_changed.wait(lock, [this] { return stopping || pending.has_value(); });
      // Stopping goes before a job that is still pending, which is then never run.
      if (stopping) return;
      job = std::move(*pending);
      pending.reset();
    }
    run_job(job);
  }
}

// Holds engine_mutex while deciding and gives it up only in its waits and around a finish. That
// way no notification made after a change under this mutex can slip in between the decision and
// the wait.
void CorrectionEngine::State::watch() {
  std::unique_lock<std::mutex> lock(engine_mutex);
  for (;;) {
    {
      std::lock_guard<std::mutex> request_lock(request_mutex);
      if (stopping) return;
    }
    std::shared_ptr<CorrectionObservation> observation = active;
    std::uint64_t deadline = 0;
    if (observation) {
      std::lock_guard<std::mutex> observation_lock(observation->mutex);
      deadline = observation->finished ? 0 : observation->terminal_deadline;
    }
    // No observation, a finished one and one without a deadline are treated alike: there is
    // nothing to time until engine_changed is notified.
    if (deadline == 0) {
      system.wait_until(lock, engine_changed, kWaitForever);
      continue;
    }
    if (now() < deadline) {
      system.wait_until(lock, engine_changed, deadline);
      continue;
    }
    lock.unlock();
    {
      std::lock_guard<std::mutex> observation_lock(observation->mutex);
      // The deadline was read before the locks were released, and a key may have extended it
      // since, so both conditions are tested again under the observation's mutex.
      if (!observation->finished && observation->terminal_deadline != 0 &&
          now() >= observation->terminal_deadline) {
        finish(*observation, "timeout", true);
      }
    }
    lock.lock();
  }
}

// The caller holds engine_mutex. Raising the sequence makes a pending or waiting job give up, and
// clearing the id makes later calls for that generation miss; active itself stays set, but already
// finished.
void CorrectionEngine::State::cancel_active_locked() {
  if (active) {
    std::lock_guard<std::mutex> observation_lock(active->mutex);
    finish(*active, "cancelled", false);
  }
  sequence.fetch_add(1);
  tracked_generation_id.clear();
  engine_changed.notify_all();
}

CorrectionEngine::CorrectionEngine(CorrectionEngineSystem system) : state_(std::make_shared<State>()) {
  state_->system = std::move(system);
}

// Does not join the threads, as the worker may be stuck in a reading. They see stopping at their
// next check, so whatever the system's functions use must stay valid until then.
CorrectionEngine::~CorrectionEngine() {
  {
    std::lock_guard<std::mutex> engine_lock(state_->engine_mutex);
    std::lock_guard<std::mutex> lock(state_->request_mutex);
    state_->stopping = true;
  }
  state_->request_changed.notify_all();
  state_->engine_changed.notify_all();
}

void CorrectionEngine::submit_request(std::string_view json, LineSink sink) {
  CorrectionTrackingRequest request;
  // Stored before parsing so that even a request that cannot be parsed is answered through its own
  // sink. Such a request leaves the running observation untouched.
  request.sink = std::move(sink);
  if (!parse_correction_request(json, request)) {
    request.sink(correction_status_line("skipped", "invalid-request", skipped_generation_id(request)));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(state_->engine_mutex);
    if (state_->active) {
      std::lock_guard<std::mutex> observation_lock(state_->active->mutex);
      state_->finish(*state_->active, "cancelled", false);
    }
    // fetch_add returns the old value, so the 1 is added again: from 6 both the shared sequence
    // and the request become 7.
    request.sequence = state_->sequence.fetch_add(1) + 1;
    state_->active = std::make_shared<CorrectionObservation>(request);
    state_->tracked_generation_id = request.generation_id;
    // Cleared for each request, so mark_paste_dispatched has an effect only after the submission
    // it belongs to.
    state_->paste_dispatched = false;
  }
  {
    std::lock_guard<std::mutex> lock(state_->request_mutex);
    state_->pending = std::move(request);  // a job still waiting is dropped: latest wins
  }
  if (state_->system.start_threads) {
    // Threads start with the first valid request and serve all later ones. The lambda copies the
    // shared_ptr, not the engine's this, so they do not depend on the engine object.
    std::call_once(state_->threads_started, [state = state_] {
      std::thread(&State::serve, state).detach();
      std::thread(&State::watch, state).detach();
    });
  }
  state_->engine_changed.notify_all();
  state_->request_changed.notify_all();
}

void CorrectionEngine::cancel_current() {
  std::lock_guard<std::mutex> lock(state_->engine_mutex);
  state_->cancel_active_locked();
}

void CorrectionEngine::cancel(std::string_view generation_id) {
  std::lock_guard<std::mutex> lock(state_->engine_mutex);
  // A late cancellation for an earlier generation must not end the observation that has replaced
  // it.
  if (generation_id != state_->tracked_generation_id) return;
  state_->cancel_active_locked();
}

void CorrectionEngine::mark_paste_dispatched(std::string_view generation_id) {
  {
    std::lock_guard<std::mutex> lock(state_->engine_mutex);
    if (generation_id != state_->tracked_generation_id) return;
    state_->paste_dispatched = true;
  }
  state_->engine_changed.notify_all();
}

// Has to arrive before the observation finishes, since that is when the comparison is made.
// Malformed hex decodes to an empty text, which replaces any earlier one and turns the comparison
// off.
void CorrectionEngine::store_previous_clipboard(std::string_view generation_id, std::string_view hex) {
  std::u16string previous = utf16_from_hex(hex);
  std::lock_guard<std::mutex> lock(state_->engine_mutex);
  if (generation_id != state_->tracked_generation_id || !state_->active) return;
  std::lock_guard<std::mutex> observation_lock(state_->active->mutex);
  if (!state_->active->finished) state_->active->previous_clipboard = std::move(previous);
}

// Succeeds only after finishing has reported the old clipboard, and only while no newer request or
// cancellation has raised the sequence. On false both output strings are left as they were.
bool CorrectionEngine::take_paste_recovery_texts(std::string_view generation_id, std::u16string& recovery_text,
                                                 std::u16string& expected_clipboard) {
  std::lock_guard<std::mutex> lock(state_->engine_mutex);
  const std::shared_ptr<CorrectionObservation>& observation = state_->active;
  if (!observation || observation->request.generation_id != generation_id ||
      observation->request.sequence != state_->sequence.load()) {
    return false;
  }
  std::lock_guard<std::mutex> observation_lock(observation->mutex);
  if (!observation->previous_clipboard_reported) return false;
  observation->previous_clipboard_reported = false;  // handed out once
  recovery_text = observation->request.inserted_text_utf16;
  expected_clipboard = std::move(observation->previous_clipboard);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  observation->previous_clipboard.clear();
  return true;
}

void CorrectionEngine::handle_typing_activity(bool is_enter, bool is_plain_enter) {
  std::lock_guard<std::mutex> lock(state_->engine_mutex);
  if (!state_->active) return;
  {
    std::lock_guard<std::mutex> observation_lock(state_->active->mutex);
    note_typing_activity(*state_->active, is_enter, is_plain_enter, state_->now());
  }
  // The key may have extended the terminal deadline, and the watchdog has to compute its wait
  // anew.
  state_->engine_changed.notify_all();
}

// Does one round of serve without waiting. True means only that a job was taken, even if it proved
// outdated or ended with an exception.
bool CorrectionEngine::run_pending_job() {
  CorrectionTrackingRequest job;
  {
    std::lock_guard<std::mutex> lock(state_->request_mutex);
    if (!state_->pending) return false;
    job = std::move(*state_->pending);
    state_->pending.reset();
  }
  state_->run_job(job);
  return true;
}

void CorrectionEngine::enforce_terminal_deadline() {
  // active_observation releases engine_mutex before the observation's mutex is taken here, and the
  // returned shared_ptr keeps the observation alive if a new request replaces it.
  std::shared_ptr<CorrectionObservation> observation = active_observation();
  if (!observation) return;
  std::lock_guard<std::mutex> lock(observation->mutex);
  if (!observation->finished && observation->terminal_deadline != 0 &&
      state_->now() >= observation->terminal_deadline) {
    state_->finish(*observation, "timeout", true);
  }
}

std::shared_ptr<CorrectionObservation> CorrectionEngine::active_observation() {
  std::lock_guard<std::mutex> lock(state_->engine_mutex);
  return state_->active;
}

}  // namespace travik
