/*
 * Mutes active playback endpoints while at least one recording asks for it and undoes that
 * afterwards. The registry counts requests under its lock: the first starts a worker thread, and
 * the last release sends it a stop and joins it. The worker repeats mute passes, using the wait
 * for the stop as its pause, then restores in a few attempts. OutputMuteState links the two phases
 * by remembering the switch position each endpoint had when first seen.
 */
#include "windows_output_mute/output_mute.h"

#include <pthread.h>

#include <atomic>
#include <system_error>

#include "diagnostics/log_facility.h"

namespace velmora::output_mute {
namespace {

constexpr std::string_view kTarget = "velmora_lib::native_audio::windows_output_mute";

void warn(const std::string& message) { diagnostics::log_warn(kTarget, message); }
void info(const std::string& message) { diagnostics::log_info(kTarget, message); }

// Joins messages in order, so "a" followed by "b" reads "a; b".
void collect(std::string& failures, const std::string& failure) {
  if (!failures.empty()) failures += "; ";
  failures += failure;
}

std::optional<std::string> answer(const std::string& failures) {
  if (failures.empty()) return std::nullopt;
  return failures;
}

// True when a stop came or the stop sender is gone.
bool stopped_within(StopChannel::Receiver& stop, std::chrono::milliseconds wait) {
  Wake wake;
  return stop.receive(wake, wait) != StopChannel::Received::timed_out;
}

}  // namespace

// Reading the switch back catches an endpoint that accepts the call without changing, which would
// otherwise count as muted or restored.
Result<void> set_endpoint_mute_checked(platform::output_mute::EndpointSession& session, const std::string& endpoint_id,
                                       bool muted) {
  if (auto set = session.set_endpoint_mute(endpoint_id, muted); !set.has_value()) return set.error();
  auto read = session.read_endpoint_mute(endpoint_id);
  if (!read.has_value()) return read.error();
  if (read.value() != muted) return make_error(ErrorCode::io_failed, "output mute readback mismatch");
  return {};
}

std::optional<std::string> apply_output_mute_pass(platform::output_mute::EndpointSession& session,
                                                  OutputMuteState& state) {
  auto listed = session.list_active_render_endpoints();
  if (!listed.has_value()) return listed.error().message;
  // A set handles an id listed twice once, and lets the next pass look up what was active in this
  // one.
  const std::set<std::string> active(listed.value().begin(), listed.value().end());
  std::string failures;
  auto mute = [&](const std::string& id) {
    if (auto muted = set_endpoint_mute_checked(session, id, true); muted.has_value()) {
      state.failed_endpoints.erase(id);
    } else {
      state.failed_endpoints.insert(id);
      collect(failures, muted.error().message);
    }
  };
  for (const std::string& id : active) {
    auto known = state.known_endpoints.find(id);
    if (known != state.known_endpoints.end()) {
      if (known->second) continue;  // the user's own mute: never touched
      // An endpoint that stayed active and was muted successfully is left alone, so a user who
      // unmutes it during the recording is not overruled. One active in pass 1, absent in pass 2
      // and back in pass 3 is not in the last active set, so it is muted again.
      if (state.last_active_endpoints.contains(id) && !state.failed_endpoints.contains(id)) continue;
      mute(id);
      continue;
    }
    // The switch must be read before the first mute, or the worker's own mute would pass for the
    // user's and never be undone. If the read fails, the endpoint stays unknown and the next pass
    // that lists it tries again.
    auto switch_state = session.read_endpoint_mute(id);
    if (!switch_state.has_value()) {
      collect(failures, switch_state.error().message);
      continue;
    }
    // Recorded before muting, so an endpoint whose mute reported a failure is still unmuted at
    // restore.
    state.known_endpoints[id] = switch_state.value();
    if (!switch_state.value()) mute(id);
  }
  // Replaced after the loop because the loop compares against the previous pass. A failed listing
  // returns earlier and leaves the old set in place.
  state.last_active_endpoints = active;
  return answer(failures);
}

// Finished endpoints are erased and failed ones kept, so calling this again retries just what is
// left. Endpoints the user had muted are dropped without a call to the session.
std::optional<std::string> restore_output_mute(platform::output_mute::EndpointSession& session,
                                               OutputMuteState& state) {
  std::string failures;
  for (auto entry = state.known_endpoints.begin(); entry != state.known_endpoints.end();) {
    if (entry->second) {
      entry = state.known_endpoints.erase(entry);
      continue;
    }
    if (auto unmuted = set_endpoint_mute_checked(session, entry->first, false); unmuted.has_value()) {
      entry = state.known_endpoints.erase(entry);
    } else {
      collect(failures, unmuted.error().message);
      ++entry;
    }
  }
  return answer(failures);
}

void run_output_mute_worker(platform::output_mute::OutputEndpoints& endpoints, StopChannel::Receiver stop,
                            const OutputMuteTiming& timing) {
  // A recording shorter than this never touches the playback endpoints.
  if (stopped_within(stop, timing.first_pass)) return;
  auto session = endpoints.open();
  if (!session.has_value()) {
    warn("[output-mute] " + std::string(endpoints.session_setup()) + " failed: " + session.error().message);
    return;
  }
  OutputMuteState state;
  for (std::uint64_t pass = 0;; ++pass) {
    auto failures = apply_output_mute_pass(*session.value(), state);
    // Limits repeated warnings: with the defaults, failures are logged on passes 0, 40, 80 and so
    // on, roughly every ten seconds at 250 ms a pass. log_every_passes must not be zero, since it
    // is the divisor.
    if (failures && pass % static_cast<std::uint64_t>(timing.log_every_passes) == 0) {
      warn("[output-mute] apply failed: " + *failures);
    }
    // Counts the endpoints whose switch could be read, including those the user had already muted.
    if (pass == 0) info("[output-mute] recording active endpoints=" + std::to_string(state.known_endpoints.size()));
    if (stopped_within(stop, timing.between_passes)) break;
  }
  // With the default of three attempts, the first two failures are each followed by a 100 ms sleep
  // and the third logs what is still muted and gives up. The stop has already come, so these
  // pauses are plain sleeps.
  for (int attempt = 0; attempt < timing.restore_attempts; ++attempt) {
    auto failures = restore_output_mute(*session.value(), state);
    if (!failures) {
      info("[output-mute] restored");
      break;
    }
    if (attempt == timing.restore_attempts - 1) {
      warn("[output-mute] restore incomplete endpoints=" + std::to_string(state.known_endpoints.size()) +
           " error=" + *failures);
      break;
    }
    std::this_thread::sleep_for(timing.between_restores);
  }
}

OutputMuteRegistry::OutputMuteRegistry(std::shared_ptr<platform::output_mute::OutputEndpoints> endpoints,
                                       OutputMuteTiming timing)
    : endpoints_(std::move(endpoints)), timing_(timing) {}

// Joins the worker first; destroying a std::thread that is still joinable would terminate the
// program.
OutputMuteRegistry::~OutputMuteRegistry() { shut_down(); }

bool OutputMuteRegistry::spawn_output_mute_worker() {
  std::lock_guard lock(mutex_);
  if (shut_down_) return false;
  // Later requests share the running worker and only raise the count.
  if (users_ > 0) {
    ++users_;
    return true;
  }
  auto [sender, receiver] = StopChannel::make();
  // Shared by the thread and the registry, so the worker can report an exception that end_worker
  // reads after the join.
  auto failed = std::make_shared<std::atomic<bool>>(false);
  try {
    worker_ = std::thread([endpoints = endpoints_, receiver = std::move(receiver), timing = timing_, failed]() mutable {
      ::pthread_setname_np(::pthread_self(), "recording-outpu");  // "recording-output-mute", cut to the kernel's 15 bytes
      try {
        run_output_mute_worker(*endpoints, std::move(receiver), timing);
      } catch (...) {
        // An exception leaving the thread function would terminate the program, so it is kept as a
        // flag.
        failed->store(true);
      }
    });
  } catch (const std::system_error& error) {
    warn(std::string("[output-mute] worker-start failed: ") + error.what());
    return false;
  }
  // The registry changes only once the thread exists. A failed start leaves the count at zero, and
  // the caller, answered false, has nothing to give back.
  stop_ = std::move(sender);
  failed_ = std::move(failed);
  users_ = 1;
  return true;
}

void OutputMuteRegistry::release_output_mute() {
  // Held through the join: a new worker never starts while the old one restores.
  std::lock_guard lock(mutex_);
  // A release arriving after shut_down finds zero here; without this check the unsigned count
  // would wrap round.
  if (users_ == 0) return;
  if (--users_ > 0) return;
  end_worker();
}

void OutputMuteRegistry::shut_down() {
  std::lock_guard lock(mutex_);
  // Never cleared again, so later spawns are refused. A second call finds no joinable worker and
  // does nothing more.
  shut_down_ = true;
  users_ = 0;
  end_worker();
}

void OutputMuteRegistry::end_worker() {
  if (!worker_.joinable()) return;
  // The stop must go out before the join, because the worker's mute loop ends on nothing else.
  stop_.send(Wake{});
  worker_.join();
  if (failed_ && failed_->load()) warn("[output-mute] worker panicked");
  stop_.reset();
  failed_.reset();
}

std::uint64_t OutputMuteRegistry::users() const {
  // Waits while a release or shut-down joins the worker, as both hold this lock through the
  // restore.
  std::lock_guard lock(mutex_);
  return users_;
}

}  // namespace velmora::output_mute
