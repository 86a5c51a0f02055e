#pragma once

// The audio control thread "velmora-audio-control": every piece of native
// microphone work is a request to it, served one at a time in arrival order.
// It owns the single open capture and moves it through idle, prepared (the
// device is open, its audio kept as pre-roll) and capturing (frames go to
// one window); a prepared capture not started within 2 s is closed again.
//
// Contract:
// - NativeAudioCapture is a cheap handle; copies share one count, and
//   releasing the last one posts Shutdown, which ends the thread after it
//   has closed any open capture, and joins the thread.
// - The thread owns everything it starts: the capture's processing thread
//   and the prepare expiry timers end before it does.
// - Each request function blocks without limit for its reply. It fails with
//   "原生音频控制线程不可用。" when the thread is gone, and with
//   "原生音频控制线程未返回结果。" when the thread dropped the reply.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/channel.h"
#include "common/result.h"
#include "native_audio/capture_session.h"
#include "native_audio/device_choice.h"

namespace velmora::native_audio {

inline constexpr std::string_view kControlThreadUnavailable = "原生音频控制线程不可用。";
inline constexpr std::string_view kControlThreadNoReply = "原生音频控制线程未返回结果。";

struct NativeAudioPrepareResult {
  bool supported = true;
  std::string backend;
  bool reused = false;
  std::uint32_t input_sample_rate_hz = 0;
  std::uint32_t output_sample_rate_hz = 16000;
  std::uint16_t channels = 0;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> warmup_id;  // in memory only
};

struct NativeAudioCaptureStarted {
  std::string capture_id;
  std::string backend;
  bool prewarmed = false;
  std::uint32_t input_sample_rate_hz = 0;
  std::uint32_t output_sample_rate_hz = 16000;
  std::uint16_t channels = 0;
  std::string pre_roll_pcm_base64;
  std::uint64_t elapsed_ms = 0;
};

struct NativeAudioCaptureStopped {
  std::string capture_id;
  std::uint64_t last_sequence = 0;
  std::uint64_t elapsed_ms = 0;
};

std::string serialize_prepare_result(const NativeAudioPrepareResult& result);
std::string serialize_capture_started(const NativeAudioCaptureStarted& result);
std::string serialize_capture_stopped(const NativeAudioCaptureStopped& result);

template <class T>
using ReplySender = typename Channel<Result<T>>::Sender;

struct Nothing {};

// Called once, when the stop request it rides on is done with: served (every
// capture stopped), or dropped unserved because the thread ended (which
// stopped them as it ended) or was already gone.
class StopAnswer {
 public:
  StopAnswer() = default;
  explicit StopAnswer(std::function<void()> answer) : answer_(std::move(answer)) {}
  StopAnswer(StopAnswer&& other) noexcept : answer_(std::exchange(other.answer_, nullptr)) {}
  StopAnswer& operator=(StopAnswer&& other) noexcept {
    if (this != &other) {
      fire();
      answer_ = std::exchange(other.answer_, nullptr);
    }
    return *this;
  }
  ~StopAnswer() { fire(); }

 private:
  void fire() {
    if (auto answer = std::exchange(answer_, nullptr)) answer();
  }
  std::function<void()> answer_;
};

namespace request {
struct ListDevices {
  ReplySender<std::vector<AudioInputDevice>> reply;
};
struct Prepare {
  ReplySender<NativeAudioPrepareResult> reply;
  std::string trace_id;
  std::string microphone_device_id;
};
struct Start {
  ReplySender<NativeAudioCaptureStarted> reply;
  std::string trace_id;
  std::string microphone_device_id;
  std::string target;
  bool mute_other_audio = false;
};
struct Stop {
  ReplySender<NativeAudioCaptureStopped> reply;
  std::string capture_id;
};
struct Cancel {
  ReplySender<Nothing> reply;
  std::optional<std::string> capture_id;
};
struct StopAll {
  ReplySender<Nothing> reply;
  StopAnswer stopped;
};
struct PrepareExpired {
  std::string warmup_id;
};
struct Shutdown {};
}  // namespace request

using AudioControlRequest = std::variant<request::ListDevices, request::Prepare, request::Start, request::Stop,
                                         request::Cancel, request::StopAll, request::PrepareExpired, request::Shutdown>;
using ControlChannel = Channel<AudioControlRequest>;

class NativeAudioCapture {
 public:
  static constexpr std::string_view kStateName = "velmora_lib::native_audio::NativeAudioCapture";

  NativeAudioCapture() = default;
  // Sends a request; false when the control thread is gone.
  bool post(AudioControlRequest request) const;

 private:
  friend Result<NativeAudioCapture> start_audio_control_thread(CaptureSeams environment);
  friend bool shut_down_audio_control_thread(const NativeAudioCapture& capture,
                                             std::chrono::steady_clock::time_point deadline);
  struct LastHandle;
  ControlChannel::Sender sender_;
  std::shared_ptr<LastHandle> count_;
};

// Fails with "failed to start the native audio control thread".
Result<NativeAudioCapture> start_audio_control_thread(CaptureSeams environment);

Result<std::vector<AudioInputDevice>> request_list_input_devices(const NativeAudioCapture& capture);
Result<NativeAudioPrepareResult> request_prepare_capture(const NativeAudioCapture& capture, const std::string& trace_id,
                                                         const std::string& microphone_device_id);
Result<NativeAudioCaptureStarted> request_start_capture(const NativeAudioCapture& capture, const std::string& trace_id,
                                                        const std::string& microphone_device_id,
                                                        const std::string& target, bool mute_other_audio);
Result<NativeAudioCaptureStopped> request_stop_capture(const NativeAudioCapture& capture, const std::string& capture_id);
Result<Nothing> request_cancel_capture(const NativeAudioCapture& capture, const std::optional<std::string>& capture_id);
Result<Nothing> request_stop_all_captures(const NativeAudioCapture& capture);

// Sign-out and exit: the stop is posted, not waited for (the caller is the main thread, which a
// capture's frame delivery may be waiting for); a failure is logged and the caller goes on. The
// answer is `stopped`, called once every capture has stopped (its remaining frames emitted, the
// mute of other playback given back): on the control thread, or at once when it is gone.
void stop_all_native_captures(const NativeAudioCapture& capture, std::function<void()> stopped = nullptr);

// The end of the program: posts Shutdown and waits until the thread has ended (its capture
// closed) or the deadline passed. True when the thread ended and was joined; false leaves it
// running with everything it holds, for the caller to end the process without destroying that.
// Every request after it fails with "原生音频控制线程不可用。".
bool shut_down_audio_control_thread(const NativeAudioCapture& capture, std::chrono::steady_clock::time_point deadline);

}  // namespace velmora::native_audio
