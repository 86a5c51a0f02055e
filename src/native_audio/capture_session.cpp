/*
 * Opens, reuses and tears down the one capture session held in a slot. Opening first checks
 * whether the session in the slot still fits the setting; if not, it is stopped, a new stream is
 * built and a worker thread takes over the receiving end of its queue. The session keeps the
 * stream, a sender and the thread handle, while the worker owns its whole context and shares only
 * reference-counted state with the session. Teardown depends on order: the sending ends must go
 * before the join.
 */
#include "native_audio/capture_session.h"

#include <pthread.h>

#include <cstdio>
#include <system_error>

#include "native_audio/log_targets.h"

namespace velmora::native_audio {

// The zeroed 16-byte array supplies the terminator that copy does not write. Cutting to 15 bytes
// matters because Linux rejects longer names instead of shortening them; "native-audio-processing"
// becomes "native-audio-pr".
void name_current_thread(std::string_view name) {
  char kernel_name[16] = {};
  name.copy(kernel_name, 15);
  ::pthread_setname_np(::pthread_self(), kernel_name);
}

CaptureSession::~CaptureSession() {
  // The worker returns only once the queue has ended, so the stream with its callback's sender and
  // then the session's own sender are released before the join. Joining first would wait forever.
  // A moved-from session has no joinable worker and skips this part.
  stream.reset();
  sender.reset();
  if (worker.joinable()) {
    worker.join();
    if (worker_failed && worker_failed->load()) log_warn(kCaptureTarget, "[native-audio] PCM worker panicked while stopping");
  }
}

// Blocks until the worker has handed over its last frames and been joined; an empty slot is left
// as it is.
void stop_capture_session(std::optional<CaptureSession>& slot) { slot.reset(); }

bool prepared_capture_matches_selection(platform::audio::AudioHost& host, const std::string& device_id,
                                        const std::string& setting) {
  // Resolves the setting again and compares device ids, so a setting that now leads to another
  // device is a mismatch. A failed lookup also counts as one, which makes open_capture_session
  // reopen and report an error if it persists.
  auto device = select_configured_microphone(host, setting);
  if (!device.has_value()) return false;
  auto id = capture_device_identifier(*device.value());
  return id.has_value() && id.value() == device_id;
}

namespace {

std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

std::string prepare_complete_line(const std::string& trace_id, std::uint64_t elapsed, bool reused,
                                  const CaptureSession& session) {
  return "[timing][native-audio] phase=prepare-complete traceId=" + trace_id + " elapsedMs=" + std::to_string(elapsed) +
         " reused=" + (reused ? "true" : "false") + " backend=" + session.backend +
         " inputRate=" + std::to_string(session.input_sample_rate_hz) + " channels=" + std::to_string(session.channels);
}

OpenAnswer answer_for(const CaptureSession& session, std::uint64_t elapsed, bool reused) {
  OpenAnswer answer;
  answer.elapsed_ms = elapsed;
  answer.backend = session.backend;
  answer.input_rate = session.input_sample_rate_hz;
  answer.channels = session.channels;
  answer.reused = reused;
  // A warmup id goes out only with a newly opened session; a reused one leaves the field empty.
  if (!reused) answer.warmup_id = session.warmup_id;
  return answer;
}

}  // namespace

Result<OpenAnswer> open_capture_session(std::optional<CaptureSession>& slot, const CaptureSeams& environment,
                                        const std::string& trace_id, const std::string& setting) {
  const auto t0 = std::chrono::steady_clock::now();
  auto& host = *environment.host;
  if (slot && prepared_capture_matches_selection(host, slot->device_id, setting)) {
    const auto elapsed = whole_ms_since(t0);
    log_info(kCaptureTarget, prepare_complete_line(trace_id, elapsed, true, *slot));
    return answer_for(*slot, elapsed, true);
  }
  // The old session is gone before the new device is opened, so any failure below leaves the slot
  // empty.
  stop_capture_session(slot);

  // The device-open time starts here and leaves out the stop above, while prepare-complete and the
  // worker's timings count from t0.
  const auto t1 = std::chrono::steady_clock::now();
  auto device = select_configured_microphone(host, setting);
  if (!device.has_value()) return device.error();
  const std::string device_name = device.value()->name();
  auto device_id = capture_device_identifier(*device.value());
  if (!device_id.has_value()) return device_id.error();
  auto opened = build_capture_stream_raw_first(host, *device.value());
  if (!opened.has_value()) return opened.error();
  OpenedCaptureStream stream = std::move(opened).value();

  CaptureSession session;
  session.device_id = device_id.value();
  session.input_sample_rate_hz = stream.config.sample_rate_hz;
  session.channels = stream.config.channels;
  session.shared = std::make_shared<CaptureSharedState>();
  session.worker_failed = std::make_shared<std::atomic<bool>>(false);

  ProcessingContext context;
  context.state = std::move(stream.state);
  context.sink = [emitter = FrameEmitter{session.shared, environment.emit_to}](std::vector<std::int16_t>&& frame) {
    emit_native_audio_frame(emitter, std::move(frame));
  };
  context.receiver = std::move(stream.receiver);
  context.trace_id = trace_id;
  context.first_packet = std::move(stream.first_packet);
  context.opened_at = t0;
  // Copied, not moved, because the device-open log line below still reads it.
  context.processing_mode = stream.processing_mode;
  context.dropped = stream.dropped;
  context.rate = stream.config.sample_rate_hz;
  context.channels = stream.config.channels;
  try {
    session.worker = std::thread([context = std::move(context), failed = session.worker_failed]() mutable {
      name_current_thread("native-audio-processing");
      // An exception leaving a thread function would terminate the process, so it is turned into a
      // flag that the session's destructor reads after the join.
      try {
        run_capture_processing(std::move(context));
      } catch (...) {
        failed->store(true);
      }
    });
  } catch (const std::system_error& error) {
    return make_error(ErrorCode::unavailable, std::string("启动麦克风处理线程失败：") + error.what());
  }
  session.stream = std::move(stream.stream);
  session.sender = std::move(stream.sender);

  char wait[32];
  std::snprintf(wait, sizeof wait, "%.3f", stream.first_packet_wait_ms);
  log_info(kCaptureTarget, "[timing][native-audio] phase=device-open traceId=" + trace_id +
                               " elapsedMs=" + std::to_string(whole_ms_since(t1)) + " backend=" + session.backend +
                               " selection=" + setting + " device=" + device_name +
                               " inputRate=" + std::to_string(session.input_sample_rate_hz) +
                               " channels=" + std::to_string(session.channels) +
                               " format=" + std::string(platform::audio::sample_format_name(stream.config.format)) +
                               " processingMode=" + stream.processing_mode + " firstPacketWaitMs=" + wait);
  session.warmup_id = environment.new_uuid();
  // The session can move while the worker runs, since the worker holds no pointer to it. emplace
  // uses the move constructor; move assignment is deleted.
  slot.emplace(std::move(session));
  const auto elapsed = whole_ms_since(t0);
  log_info(kCaptureTarget, prepare_complete_line(trace_id, elapsed, false, *slot));
  return answer_for(*slot, elapsed, false);
}

}  // namespace velmora::native_audio
