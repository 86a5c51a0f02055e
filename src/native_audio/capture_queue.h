#pragma once

// The queue from a capture's device thread to its processing thread: at most
// 16 packets, a send that never waits, and an end indication once every
// sending end is gone (after the packets still queued).

#include <vector>

#include "common/channel.h"
#include "platform/audio_capture.h"

namespace velmora::native_audio {

struct CapturePacket {
  std::vector<float> samples;  // interleaved over the stream's channels
  platform::audio::CaptureInstant instant;
};

inline constexpr std::size_t kCaptureQueueCapacity = 16;

using CaptureQueue = Channel<CapturePacket>;

inline std::pair<CaptureQueue::Sender, CaptureQueue::Receiver> make_capture_queue(
    std::size_t capacity = kCaptureQueueCapacity) {
  return CaptureQueue::make(capacity);
}

}  // namespace velmora::native_audio
