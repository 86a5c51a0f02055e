#pragma once

// The two halves of a capture's audio path. On the device thread,
// on_capture_data turns each buffer into float samples and offers it to the
// queue without waiting. On the processing thread, run_capture_processing
// fills gaps in the capture timeline with silence, keeps the loudest
// channel, converts to 16 kHz PCM and cuts 640-sample frames.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native_audio/capture_queue.h"
#include "native_audio/frame_path.h"
#include "native_audio/pcm_converter.h"
#include "platform/audio_capture.h"

namespace velmora::native_audio {

// Full scale of each format onto -1 .. 1 (exact powers of two); false for a
// format no stream carries.
bool convert_to_float(platform::audio::SampleFormat format, const void* data, std::size_t count,
                      std::vector<float>& out);

// The data callback of a capture stream in `format`: never blocks; a full
// queue drops the packet and counts it, warning at powers of two.
platform::audio::DataCallback make_capture_data_callback(platform::audio::SampleFormat format,
                                                         CaptureQueue::Sender sender,
                                                         std::shared_ptr<std::atomic<std::uint64_t>> dropped);

using FrameSink = std::function<void(std::vector<std::int16_t>&& frame)>;

struct CaptureProcessingState {
  std::optional<platform::audio::CaptureInstant> expected;
  PcmConverter converter;
  std::vector<std::int16_t> pcm;
  std::vector<double> energy;
};

CaptureProcessingState make_processing_state(PcmConverter converter, std::uint16_t channels);

void process_capture_packet(CaptureProcessingState& state, const std::vector<float>& samples, std::uint16_t channels,
                            platform::audio::CaptureInstant instant, const FrameSink& sink);
void finish_capture_processing(CaptureProcessingState& state, const FrameSink& sink);

struct ProcessingContext {
  CaptureProcessingState state;
  FrameSink sink;
  CaptureQueue::Receiver receiver;
  std::string trace_id;
  std::optional<CapturePacket> first_packet;
  std::chrono::steady_clock::time_point opened_at;
  std::string processing_mode;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

// The body of "native-audio-processing": returns once the queue has ended
// and the last (possibly short) frame is handed over.
void run_capture_processing(ProcessingContext context);

}  // namespace velmora::native_audio
