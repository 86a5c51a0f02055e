#pragma once

// From one chosen input device to a running capture stream with what its
// processing thread needs. The RAW (unprocessed) stream is tried first, the
// ordinary one second; a stream counts as opened only once it has delivered
// its first non-empty packet, within 2 seconds.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"
#include "native_audio/capture_processing.h"
#include "native_audio/device_choice.h"

namespace velmora::native_audio {

inline constexpr std::chrono::milliseconds kFirstPacketWait{2000};
inline constexpr std::chrono::milliseconds kStreamBuildTimeout{3000};

struct OpenedCaptureStream {
  std::unique_ptr<platform::audio::InputStream> stream;
  CaptureProcessingState state;
  CaptureQueue::Sender sender;
  CaptureQueue::Receiver receiver;
  CapturePacket first_packet;
  platform::audio::InputConfig config;
  std::string processing_mode;  // "raw" or "default"
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  double first_packet_wait_ms = 0;
};

Result<OpenedCaptureStream> build_capture_stream(platform::audio::Device& device, const std::string& mode);
Result<OpenedCaptureStream> build_capture_stream_raw_first(platform::audio::AudioHost& host, platform::audio::Device& device);

}  // namespace velmora::native_audio
