#pragma once

// One open microphone: its stream, the processing thread that turns its
// audio into 40 ms frames, and what the audio control thread needs to reuse,
// start and stop it. Owned by the control thread's slot; moved, never copied.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "native_audio/capture_stream.h"
#include "native_audio/frame_path.h"

namespace velmora::native_audio {

inline constexpr std::string_view kBackend = "wasapi";

// What the control thread works with, fixed when it starts: the audio host
// and new ids; the shell's emitter and the playback mute are the two
// neighbours beside them.
struct CaptureSeams {
  std::shared_ptr<platform::audio::AudioHost> host;
  EmitToWindow emit_to;
  // Muting other playback while capturing: spawn answers whether the caller
  // now holds a request, which release gives back.
  std::function<bool()> spawn_output_mute;
  std::function<void()> release_output_mute;
  std::function<std::string()> new_uuid;
  std::chrono::milliseconds prepare_expiry{2000};
};

// One outstanding request to mute other playback, given back once.
class OutputMuteHold {
 public:
  OutputMuteHold() = default;
  explicit OutputMuteHold(std::function<void()> release) : release_(std::move(release)) {}
  OutputMuteHold(OutputMuteHold&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  OutputMuteHold& operator=(OutputMuteHold&& other) noexcept {
    if (this != &other) {
      give_back();
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  ~OutputMuteHold() { give_back(); }
  bool held() const { return static_cast<bool>(release_); }

 private:
  void give_back() {
    if (auto release = std::exchange(release_, nullptr)) release();
  }
  std::function<void()> release_;
};

class CaptureSession {
 public:
  CaptureSession() = default;
  CaptureSession(CaptureSession&&) noexcept = default;
  CaptureSession& operator=(CaptureSession&&) noexcept = delete;
  // Releasing stops the stream, lets the processing thread hand over its
  // last frames, joins it, and gives back a muting request.
  ~CaptureSession();

  std::string device_id;
  std::string backend{kBackend};
  std::uint32_t input_sample_rate_hz = 0;
  std::uint16_t channels = 0;
  std::string warmup_id;
  std::unique_ptr<platform::audio::InputStream> stream;
  CaptureQueue::Sender sender;
  std::shared_ptr<CaptureSharedState> shared;
  std::thread worker;
  std::shared_ptr<std::atomic<bool>> worker_failed;
  // Declared last: given back after the processing thread has ended.
  OutputMuteHold output_mute;
};

struct OpenAnswer {
  std::uint64_t elapsed_ms = 0;
  std::string backend;
  std::uint32_t input_rate = 0;
  std::uint32_t output_rate = 16000;
  std::uint16_t channels = 0;
  bool supported = true;
  bool reused = false;
  std::optional<std::string> warmup_id;
};

bool prepared_capture_matches_selection(platform::audio::AudioHost& host, const std::string& device_id,
                                        const std::string& setting);
void stop_capture_session(std::optional<CaptureSession>& slot);
Result<OpenAnswer> open_capture_session(std::optional<CaptureSession>& slot, const CaptureSeams& environment,
                                        const std::string& trace_id, const std::string& setting);

// Names the calling thread; the kernel keeps the first 15 bytes.
void name_current_thread(std::string_view name);

}  // namespace velmora::native_audio
