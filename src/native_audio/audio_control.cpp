/*
 * Runs native microphone work as requests on one thread, and gives other threads blocking calls
 * into it. A caller's request carries its own reply channel; the control thread takes it,
 * dispatches on its type and answers, so the open session needs no lock of its own, while the
 * state shared with the session's other threads is locked. Prepared captures are closed by timers
 * that post a request back into the same channel instead of touching the session. At the end the
 * session is closed first, the timers are joined next, and then the thread marks itself ended so
 * that an owner with a deadline can join it.
 */
#include "native_audio/audio_control.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "native_audio/log_targets.h"
#include "shell/reply.h"

namespace velmora::native_audio {

namespace {

std::string flag(bool value) { return value ? "true" : "false"; }

// The standard gives a thread id a stream output but no conversion to a number or string, hence
// the stream.
std::string thread_id_text() {
  std::ostringstream text;
  text << std::this_thread::get_id();
  return text.str();
}

// The cast drops the fraction: 1.9 ms is reported as 1. The steady clock never goes back, so a
// `since` taken earlier cannot give a negative count that would turn huge when made unsigned.
std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

Error failure(std::string_view text) { return make_error(ErrorCode::unavailable, std::string(text)); }

// The fields that the prepare and start results share.
std::string elapsed_ms_field(std::uint64_t elapsed) { return "\"elapsedMs\":" + std::to_string(elapsed); }
std::string channels_field(std::uint16_t channels) { return "\"channels\":" + std::to_string(channels); }

// The expiry timers of the prepared captures, one thread each, owned by the
// control loop: its end stops and joins them, so no timer outlives the loop
// whose channel it sends to.
class ExpiryTimers {
 public:
  ExpiryTimers(ControlChannel::Sender own, std::chrono::milliseconds expiry) : own_(std::move(own)), expiry_(expiry) {}
  // The timer threads hold `this` and references into the list, so the object must stay where it
  // was built. Deleting the copies also leaves it without a move.
  ExpiryTimers(const ExpiryTimers&) = delete;
  ExpiryTimers& operator=(const ExpiryTimers&) = delete;

  // The flag is set under the mutex so that a timer between its check and its wait cannot miss the
  // wake-up. The joins are needed because destroying a joinable std::thread ends the program.
  ~ExpiryTimers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& timer : timers_) timer.thread.join();
  }

  // Throws std::system_error when no thread can be started.
  void start(const std::string& warmup_id) {
    reap();
    // The entry is made before the thread because the thread needs the lasting address of its
    // `done` flag.
    auto& timer = timers_.emplace_back();
    try {
      timer.thread = std::thread([this, &done = timer.done, warmup_id] {
        bool stopped = false;
        {
          std::unique_lock lock(mutex_);
          // Returns the predicate's value: false when the full expiry passed, true when the
          // destructor asked for the end. A spurious wake-up just goes on waiting.
          stopped = wake_.wait_for(lock, expiry_, [this] { return stopping_; });
        }
        // Sent after the lock is released, so the channel is never entered with the mutex held.
        // The capture is not closed here: the control thread decides that when it reaches the
        // request.
        if (!stopped) own_.send(AudioControlRequest(request::PrepareExpired{warmup_id}));
        // Set last, so a join made after seeing the flag waits for no more than the thread's
        // return.
        done.store(true);
      });
    } catch (...) {
      // An entry without a thread must not stay: its flag would never be set, so reap would keep
      // it, and the destructor's join on it would throw.
      timers_.pop_back();
      throw;
    }
  }

 private:
  struct Timer {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  // Joins the timers that have fired, so a long session of prepares keeps
  // no more threads than are waiting.
  void reap() {
    for (auto timer = timers_.begin(); timer != timers_.end();) {
      if (!timer->done.load()) {
        ++timer;
        continue;
      }
      timer->thread.join();
      timer = timers_.erase(timer);
    }
  }

  const ControlChannel::Sender own_;
  const std::chrono::milliseconds expiry_;
  // Guards `stopping_`. The list needs no lock, since it is changed by the control thread alone;
  // the timers touch just their own flag.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::list<Timer> timers_;  // a list: a running timer's flag never moves
};

class ControlLoop {
 public:
  // `env_` is initialised before `timers_`, which is why the expiry is read from the member: by
  // then the parameter has been moved from.
  ControlLoop(CaptureSeams environment, ControlChannel::Sender own)
      : env_(std::move(environment)), timers_(std::move(own), env_.prepare_expiry) {}

  // True to go on.
  bool serve(AudioControlRequest& next) {
    // Picks the `handle` overload for the request's type. A new alternative in the variant needs
    // its own overload or this does not compile.
    return std::visit([this](auto& request) { return handle(request); }, next);
  }

  void finish() { stop_capture_session(slot_); }

 private:
  bool handle(request::ListDevices& request) {
    request.reply.send(build_input_device_list(*env_.host));
    return true;
  }

  bool handle(request::Prepare& request) {
    // A failure is answered with the error and starts no timer. On success the warm-up id is
    // copied out, because it is needed after the reply has gone.
    auto opened = open_capture_session(slot_, env_, request.trace_id, request.microphone_device_id);
    std::optional<std::string> warmup;
    if (opened.has_value()) {
      const OpenAnswer& answer = opened.value();
      warmup = answer.warmup_id;
      request.reply.send(Result<NativeAudioPrepareResult>(NativeAudioPrepareResult{
          answer.supported, answer.backend, answer.reused, answer.input_rate, answer.output_rate, answer.channels,
          answer.elapsed_ms, answer.warmup_id}));
    } else {
      request.reply.send(Result<NativeAudioPrepareResult>(opened.error()));
    }
    // Started after the reply, so the caller does not wait for a thread to be created.
    if (warmup) start_expiry_timer(*warmup);
    return true;
  }

  void start_expiry_timer(const std::string& warmup_id) {
    try {
      timers_.start(warmup_id);
    } catch (const std::system_error& error) {
      // Without its timer a prepared capture would stay open for good.
      log_warn(kCaptureTarget, std::string("[native-audio] prepare expiry timer failed to start; closing the prepared "
                                           "capture: ") + error.what());
      // The capture is closed under the same conditions as on a real expiry: it is still the one
      // this id names, and no recording has begun on it.
      if (slot_ && slot_->warmup_id == warmup_id && !active_id()) stop_capture_session(slot_);
    }
  }

  // Precondition: `slot_` holds a session. Callers test that first. The lock is needed because the
  // session's shared state is also used outside this thread.
  std::optional<std::string> active_id() {
    std::lock_guard lock(slot_->shared->mutex);
    return slot_->shared->active_capture_id;
  }

  bool handle(request::PrepareExpired& request) {
    // Timers are not cancelled when a capture starts or is replaced, so a late expiry is normal.
    // It is ignored if the slot is empty, holds another warm-up id or is recording. The order
    // matters: the later tests read the slot.
    if (!slot_ || slot_->warmup_id != request.warmup_id || active_id()) return true;
    std::optional<CaptureSession> expired;
    expired.emplace(std::move(*slot_));
    // A moved-from optional still counts as holding a value, so it is emptied by hand. The slot
    // then reads as idle while the old session is being stopped.
    slot_.reset();
    log_info(kCaptureTarget, "[timing][native-audio] phase=prepare-expired warmupId=" + request.warmup_id +
                                 " expiryMs=" + std::to_string(env_.prepare_expiry.count()));
    stop_capture_session(expired);
    return true;
  }

  bool handle(request::Start& request) {
    const auto t0 = std::chrono::steady_clock::now();
    auto& reply = request.reply;
    // True when a session is open and its device fits the requested microphone, so recording can
    // begin without opening anything. Otherwise open_capture_session is asked for the requested
    // device first.
    const bool prewarmed =
        slot_ && prepared_capture_matches_selection(*env_.host, slot_->device_id, request.microphone_device_id);
    if (!prewarmed) {
      auto opened = open_capture_session(slot_, env_, request.trace_id, request.microphone_device_id);
      if (!opened.has_value()) {
        reply.send(Result<NativeAudioCaptureStarted>(opened.error()));
        return true;
      }
    }
    // The code below dereferences the slot, so an empty one is answered with an error even after a
    // successful open.
    if (!slot_) {
      reply.send(Result<NativeAudioCaptureStarted>(failure("原生麦克风预备状态丢失。")));
      return true;
    }
    const std::string capture_id = env_.new_uuid();
    std::vector<std::int16_t> pre_roll;
    {
      CaptureSharedState& shared = *slot_->shared;
      // The check for a running capture, the taking of the pre-roll and the switch to the new id
      // happen under one lock, so the session's other threads never see a half-made change. A
      // second start is refused here and leaves the running capture's id, target and sequence
      // alone.
      std::lock_guard lock(shared.mutex);
      if (shared.active_capture_id) {
        reply.send(Result<NativeAudioCaptureStarted>(failure("已有原生录音正在进行。")));
        return true;
      }
      pre_roll.assign(shared.pre_roll.begin(), shared.pre_roll.end());
      shared.pre_roll.clear();
      shared.active_capture_id = capture_id;
      shared.window_label = request.target;
      shared.sequence = 0;
    }
    // Muting is wanted but not required: a missing or failing spawn leaves the recording running
    // unmuted. `held()` stops a second mute from being spawned for a session that has one. The
    // hold is stored in the session and carries the function that releases it.
    if (request.mute_other_audio && !slot_->output_mute.held() && env_.spawn_output_mute && env_.spawn_output_mute()) {
      slot_->output_mute = OutputMuteHold(env_.release_output_mute);
    }
    // Members in braces are evaluated from left to right, so the elapsed time is read last and
    // includes any device opening, the mute and the encoding of the pre-roll.
    NativeAudioCaptureStarted started{capture_id,
                                      slot_->backend,
                                      prewarmed,
                                      slot_->input_sample_rate_hz,
                                      kOutputSampleRateHz,
                                      slot_->channels,
                                      encode_pcm_base64(pre_roll),
                                      whole_ms_since(t0)};
    // Logged before the reply, because `started` is moved into it.
    log_info(kCaptureTarget, "[timing][native-audio] phase=start-complete traceId=" + request.trace_id +
                                 " captureId=" + capture_id + " target=" + request.target +
                                 " elapsedMs=" + std::to_string(started.elapsed_ms) + " prewarmed=" + flag(prewarmed) +
                                 " preRollSamples=" + std::to_string(pre_roll.size()) + " backend=" + started.backend);
    reply.send(Result<NativeAudioCaptureStarted>(std::move(started)));
    return true;
  }

  bool handle(request::Stop& request) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!slot_) {
      request.reply.send(Result<NativeAudioCaptureStopped>(failure("当前没有原生录音。")));
      return true;
    }
    // A prepared but not started session has no active id, so it also fails this test and stays
    // open.
    if (active_id() != request.capture_id) {
      request.reply.send(Result<NativeAudioCaptureStopped>(failure("原生录音标识不匹配。")));
      return true;
    }
    // This reference keeps the shared state readable once the session has been stopped. The
    // sequence is read after the stop, so frames counted while stopping are included.
    std::shared_ptr<CaptureSharedState> shared = slot_->shared;
    stop_capture_session(slot_);
    std::uint64_t last_sequence = 0;
    {
      std::lock_guard lock(shared->mutex);
      last_sequence = shared->sequence;
    }
    const std::uint64_t elapsed = whole_ms_since(t0);
    log_info(kCaptureTarget, "[timing][native-audio] phase=stop-complete captureId=" + request.capture_id +
                                 " elapsedMs=" + std::to_string(elapsed) +
                                 " lastSequence=" + std::to_string(last_sequence));
    request.reply.send(Result<NativeAudioCaptureStopped>(NativeAudioCaptureStopped{request.capture_id, last_sequence, elapsed}));
    return true;
  }

  bool handle(request::Cancel& request) {
    if (slot_) {
      const auto active = active_id();
      // Without an id, whatever is open is closed, a prepared capture included. With an id, just
      // the recording of that name is closed; any other id changes nothing, and the caller still
      // gets success.
      if (!request.capture_id || request.capture_id == active) {
        {
          std::lock_guard lock(slot_->shared->mutex);
          // Cleared before the stop, unlike in Stop: the session no longer has a capture id or a
          // target window while it winds down.
          slot_->shared->active_capture_id.reset();
          slot_->shared->window_label.reset();
        }
        stop_capture_session(slot_);
      }
    }
    request.reply.send(Result<Nothing>(Nothing{}));
    return true;
  }

  bool handle(request::StopAll& request) {
    stop_capture_session(slot_);
    // The request's `stopped` callback is not called here. It fires when the request is destroyed,
    // after this reply.
    request.reply.send(Result<Nothing>(Nothing{}));
    return true;
  }

  bool handle(request::Shutdown&) { return false; }

  CaptureSeams env_;
  // Declared after the environment and before the slot: the timers stop
  // after the session is closed and before what they send with goes.
  ExpiryTimers timers_;
  // Empty means idle. A session whose shared `active_capture_id` is unset is prepared; once that
  // is set, it is capturing.
  std::optional<CaptureSession> slot_;
};

}  // namespace

// The control thread as its owner, the last handle, sees it.
class ControlThread {
 public:
  // Set by the thread as its last act.
  void mark_ended() {
    {
      // Set under the lock so that a waiter in `finish` cannot test the flag, miss the
      // notification and then sleep until its deadline.
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }

  void adopt(std::thread thread) {
    std::lock_guard owner(owner_mutex_);
    thread_ = std::move(thread);
  }

  // True once the thread has ended and been joined; false when the
  // deadline came first (the thread is left as it is).
  bool finish(std::chrono::steady_clock::time_point deadline) {
    // Held through the whole wait, so two callers cannot both join. The second one then finds the
    // thread not joinable and gets the value of `ended()`.
    std::lock_guard owner(owner_mutex_);
    if (!thread_.joinable()) return ended();
    // Never from the thread itself: it cannot wait for its own end.
    if (thread_.get_id() == std::this_thread::get_id()) return false;
    {
      std::unique_lock lock(mutex_);
      // A thread that has already ended gives true even if the deadline is past, since the
      // predicate is tested first.
      if (!changed_.wait_until(lock, deadline, [this] { return ended_; })) return false;
    }
    thread_.join();
    return true;
  }

  void abandon() {
    std::lock_guard owner(owner_mutex_);
    if (thread_.joinable()) thread_.detach();
  }

 private:
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  // Guards `thread_`, while `mutex_` guards `ended_`. They are separate because `finish` keeps
  // this one while waiting; the ending thread takes just `mutex_` and so is not blocked. Where
  // both are needed, this one comes first.
  std::mutex owner_mutex_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
};

namespace {

// How long the release of the last handle waits for the thread to close its
// capture: the processing thread's last frames and the mute worker's restore.
constexpr std::chrono::seconds kLastHandleJoinBound{5};

// The shared `owner` keeps the ControlThread object alive for `mark_ended` even after the last
// handle has abandoned the thread and gone.
void run_audio_control_thread(ControlChannel::Receiver receiver, ControlChannel::Sender own,
                              CaptureSeams environment, std::shared_ptr<ControlThread> owner) {
  name_current_thread("velmora-audio-control");
  const std::string thread = thread_id_text();
  log_info(kCaptureTarget, "[native-audio] control thread started threadId=" + thread);
  {
    // The inner scope destroys the loop, which joins its timers, before the receiver goes and the
    // end is marked.
    ControlLoop loop(std::move(environment), std::move(own));
    std::optional<AudioControlRequest> next;
    while (receiver.take(next) == ControlChannel::Received::item) {
      const bool go_on = loop.serve(*next);
      // Destroys the request now and not at the next take, which may block for long. A StopAll's
      // callback fires at this point, so leaving the request in place would delay it until another
      // request came.
      next.reset();
      if (!go_on) break;
    }
    loop.finish();
    log_info(kCaptureTarget, "[native-audio] control thread stopped threadId=" + thread);
  }
  {
    // Requests sent from here on fail at once instead of waiting in a
    // channel nobody reads.
    ControlChannel::Receiver gone = std::move(receiver);
  }
  owner->mark_ended();
}

// `build` gets the reply sender and puts it into a request. It is moved, not kept here, so a
// request dropped unserved takes the sender with it and the wait ends with the no-reply error. Not
// for use on the control thread, which would wait for itself.
template <class T, class Build>
Result<T> ask(const NativeAudioCapture& capture, Build build) {
  auto [reply, answer] = Channel<Result<T>>::make(1);
  if (!capture.post(build(std::move(reply)))) return failure(kControlThreadUnavailable);
  std::optional<Result<T>> received;
  if (answer.take(received) != Channel<Result<T>>::Received::item) return failure(kControlThreadNoReply);
  return std::move(*received);
}

}  // namespace

// Shared by the copies of a handle, so its destructor runs when the last one goes. After a
// successful shut_down_audio_control_thread the thread is already joined, and `finish` returns
// true at once.
struct NativeAudioCapture::LastHandle {
  ControlChannel::Sender sender;
  std::shared_ptr<ControlThread> thread;
  ~LastHandle() {
    sender.send(AudioControlRequest(request::Shutdown{}));
    if (!thread) return;
    if (!thread->finish(std::chrono::steady_clock::now() + kLastHandleJoinBound)) {
      log_warn(kCaptureTarget, "[native-audio] control thread did not end; left running");
      // Detached because destroying a thread object that is still joinable would end the program.
      thread->abandon();
    }
  }
};

bool NativeAudioCapture::post(AudioControlRequest request) const {
  return sender_.send(request) == ControlChannel::Sent::accepted;
}

Result<NativeAudioCapture> start_audio_control_thread(CaptureSeams environment) {
  auto [sender, receiver] = ControlChannel::make();
  auto owner = std::make_shared<ControlThread>();
  try {
    // The sender is copied, since the handle needs it below; the thread uses its copy for the
    // expiry timers. The thread may run, or even end, before it is adopted: the ended flag is kept
    // apart from the thread object.
    owner->adopt(std::thread(run_audio_control_thread, std::move(receiver), sender, std::move(environment), owner));
  } catch (const std::system_error&) {
    return make_error(ErrorCode::unavailable, "failed to start the native audio control thread");
  }
  NativeAudioCapture capture;
  capture.sender_ = sender;
  capture.count_ = std::make_shared<NativeAudioCapture::LastHandle>();
  capture.count_->sender = std::move(sender);
  capture.count_->thread = std::move(owner);
  return capture;
}

Result<std::vector<AudioInputDevice>> request_list_input_devices(const NativeAudioCapture& capture) {
  return ask<std::vector<AudioInputDevice>>(capture, [](auto reply) { return request::ListDevices{std::move(reply)}; });
}

Result<NativeAudioPrepareResult> request_prepare_capture(const NativeAudioCapture& capture, const std::string& trace_id,
                                                         const std::string& microphone_device_id) {
  return ask<NativeAudioPrepareResult>(
      capture, [&](auto reply) { return request::Prepare{std::move(reply), trace_id, microphone_device_id}; });
}

Result<NativeAudioCaptureStarted> request_start_capture(const NativeAudioCapture& capture, const std::string& trace_id,
                                                        const std::string& microphone_device_id,
                                                        const std::string& target, bool mute_other_audio) {
  return ask<NativeAudioCaptureStarted>(capture, [&](auto reply) {
    return request::Start{std::move(reply), trace_id, microphone_device_id, target, mute_other_audio};
  });
}

Result<NativeAudioCaptureStopped> request_stop_capture(const NativeAudioCapture& capture, const std::string& capture_id) {
  return ask<NativeAudioCaptureStopped>(capture,
                                        [&](auto reply) { return request::Stop{std::move(reply), capture_id}; });
}

Result<Nothing> request_cancel_capture(const NativeAudioCapture& capture, const std::optional<std::string>& capture_id) {
  return ask<Nothing>(capture, [&](auto reply) { return request::Cancel{std::move(reply), capture_id}; });
}

Result<Nothing> request_stop_all_captures(const NativeAudioCapture& capture) {
  // The blocking reply already tells the caller that the stop is done, so the callback stays
  // empty.
  return ask<Nothing>(capture, [](auto reply) { return request::StopAll{std::move(reply), StopAnswer()}; });
}

// The exit and a sign-out ask this on the main thread, while a capture may be delivering a
// frame to a page, which waits for the main thread: waiting here for the stop would hold both
// for ever. The stop is handed to the control thread, which runs it in order.
void stop_all_native_captures(const NativeAudioCapture& capture, std::function<void()> stopped) {
  // Nobody takes this reply; the receiver is dropped on return. The caller's news comes through
  // `stopped` instead.
  auto [reply, unheard] = Channel<Result<Nothing>>::make(1);
  // When the post fails, the request is destroyed with the call, so `stopped` has run on the
  // calling thread before the warning is logged.
  if (!capture.post(request::StopAll{std::move(reply), StopAnswer(std::move(stopped))})) {
    log_warn(kCaptureTarget, "[native-audio] failed to stop all captures: " + std::string(kControlThreadUnavailable));
  }
}

bool shut_down_audio_control_thread(const NativeAudioCapture& capture, std::chrono::steady_clock::time_point deadline) {
  // A default-constructed handle has no thread to wait for and counts as shut down.
  if (!capture.count_ || !capture.count_->thread) return true;
  (void)capture.post(request::Shutdown{});
  // Requests queued ahead of the Shutdown are served first and use up part of the time before the
  // deadline. After false the thread is still owned, so a later call can wait for it again.
  return capture.count_->thread->finish(deadline);
}

// Writes the fields by hand in a fixed order; `warmup_id` is left out, so it does not reach the
// reader of this JSON.
std::string serialize_prepare_result(const NativeAudioPrepareResult& result) {
  return "{\"supported\":" + flag(result.supported) + ",\"backend\":" + shell::json_quote(result.backend) +
         ",\"reused\":" + flag(result.reused) + ",\"inputSampleRateHz\":" + std::to_string(result.input_sample_rate_hz) +
         ",\"outputSampleRateHz\":" + std::to_string(result.output_sample_rate_hz) + "," +
         channels_field(result.channels) + "," + elapsed_ms_field(result.elapsed_ms) + "}";
}

// The Base64 text goes in without json_quote, as its alphabet has no character that JSON must
// escape. The ids and the backend name are quoted properly.
std::string serialize_capture_started(const NativeAudioCaptureStarted& result) {
  return "{\"captureId\":" + shell::json_quote(result.capture_id) + ",\"backend\":" + shell::json_quote(result.backend) +
         ",\"prewarmed\":" + flag(result.prewarmed) +
         ",\"inputSampleRateHz\":" + std::to_string(result.input_sample_rate_hz) +
         ",\"outputSampleRateHz\":" + std::to_string(result.output_sample_rate_hz) + "," +
         channels_field(result.channels) + ",\"preRollPcmBase64\":\"" + result.pre_roll_pcm_base64 + "\"," +
         elapsed_ms_field(result.elapsed_ms) + "}";
}

std::string serialize_capture_stopped(const NativeAudioCaptureStopped& result) {
  return "{\"captureId\":" + shell::json_quote(result.capture_id) +
         ",\"lastSequence\":" + std::to_string(result.last_sequence) + "," + elapsed_ms_field(result.elapsed_ms) + "}";
}

}  // namespace velmora::native_audio
