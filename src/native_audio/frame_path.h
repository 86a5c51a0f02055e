#pragma once

// What an open capture shares between the audio control thread and its
// processing thread, and the path of each 40 ms frame: into the pre-roll
// while the capture is only prepared, as a "native-audio:frame" event to the
// capturing window once it is started.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace velmora::native_audio {

inline constexpr std::size_t kFrameSamples = 640;
inline constexpr std::size_t kPreRollCapSamples = 32000;
inline constexpr std::string_view kFrameEvent = "native-audio:frame";

// Guarded by `mutex`, held only briefly and never while emitting or joining.
struct CaptureSharedState {
  std::mutex mutex;
  std::deque<std::int16_t> pre_roll;
  std::optional<std::string> active_capture_id;
  std::optional<std::string> window_label;
  std::uint64_t sequence = 0;
};

// Emits an event to one window; the shell's emit_to in the program.
using EmitToWindow =
    std::function<Result<void>(const std::string& label, const std::string& event, const std::string& payload)>;

struct FrameEmitter {
  std::shared_ptr<CaptureSharedState> shared;
  EmitToWindow emit_to;
};

// Little-endian bytes in standard Base64 with padding; "" for no samples.
std::string encode_pcm_base64(const std::int16_t* samples, std::size_t count);
inline std::string encode_pcm_base64(const std::vector<std::int16_t>& samples) {
  return encode_pcm_base64(samples.data(), samples.size());
}

std::string serialize_native_audio_frame(const std::string& capture_id, std::uint64_t sequence,
                                         const std::string& pcm_base64);

void emit_native_audio_frame(const FrameEmitter& emitter, std::vector<std::int16_t> frame);

}  // namespace velmora::native_audio
