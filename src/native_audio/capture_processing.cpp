/*
 * Carries captured audio from the device callback to finished PCM frames. The callback converts a
 * buffer to floats and offers it to a bounded queue; the processing loop takes packets off and
 * passes them through gap filling, channel choice, conversion and frame cutting to the sink.
 * CaptureProcessingState keeps the expected time, the converter and the leftover PCM between
 * packets, so packets must be fed in capture order and by one thread at a time. When the queue
 * ends, the converter is flushed and the remainder goes out.
 */
#include "native_audio/capture_processing.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "native_audio/log_targets.h"
#include "native_audio/sample_scale.h"

namespace velmora::native_audio {

using platform::audio::CaptureInstant;
using platform::audio::SampleFormat;

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t to_nanos(const CaptureInstant& instant) {
  return instant.seconds * kNanosPerSecond + static_cast<std::int64_t>(instant.nanoseconds);
}

// Division truncates toward zero, so a negative total needs a borrow to keep the nanoseconds
// within 0 to 999999999: -1 becomes seconds -1 and nanoseconds 999999999.
CaptureInstant from_nanos(std::int64_t nanos) {
  std::int64_t seconds = nanos / kNanosPerSecond;
  std::int64_t rest = nanos % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    --seconds;
  }
  return {seconds, static_cast<std::uint32_t>(rest)};
}

// Hands over the full frames and keeps the remainder at the front for the next call: with
// 640-sample frames, 1500 samples give two frames and leave 220. The single erase after the loop
// shifts the remainder once, not once per frame.
void cut_frames(std::vector<std::int16_t>& pcm, const FrameSink& sink) {
  if (pcm.size() < kFrameSamples) return;
  std::size_t taken = 0;
  while (pcm.size() - taken >= kFrameSamples) {
    sink(std::vector<std::int16_t>(pcm.begin() + static_cast<std::ptrdiff_t>(taken),
                                   pcm.begin() + static_cast<std::ptrdiff_t>(taken + kFrameSamples)));
    taken += kFrameSamples;
  }
  pcm.erase(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(taken));
}

bool power_of_two(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

std::string milliseconds_3(double ms) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", ms);
  return text;
}

}  // namespace

// An unsupported format returns before out is resized, so in the data callback the packet's
// samples stay empty.
bool convert_to_float(SampleFormat format, const void* data, std::size_t count, std::vector<float>& out) {
  if (platform::audio::sample_bytes(format) == 0) return false;
  out.resize(count);
  return visit_full_scale(format, data, count, [&out](std::size_t i, float value) { out[i] = value; });
}

platform::audio::DataCallback make_capture_data_callback(SampleFormat format, CaptureQueue::Sender sender,
                                                         std::shared_ptr<std::atomic<std::uint64_t>> dropped) {
  return [format, sender = std::move(sender), dropped = std::move(dropped)](const platform::audio::InputBuffer& buffer) {
    CapturePacket packet;
    convert_to_float(format, buffer.data, buffer.sample_count, packet.samples);
    packet.instant = buffer.instant;
    // Only a full queue counts as a drop. The lost time shows up as a jump in the next queued
    // packet's instant, which process_capture_packet can fill with silence.
    if (sender.send(packet) != CaptureQueue::Sent::full) return;
    // fetch_add answers the old count, so one is added to include this drop. Warnings come at
    // totals 1, 2, 4, 8 and so on, which keeps a long overload from flooding the log.
    const std::uint64_t total = dropped->fetch_add(1, std::memory_order_relaxed) + 1;
    if (power_of_two(total)) {
      log_warn(kCaptureTarget, "[native-audio] processing queue full; dropped capture packet total=" + std::to_string(total));
    }
  };
}

CaptureProcessingState make_processing_state(PcmConverter converter, std::uint16_t channels) {
  CaptureProcessingState state;
  state.converter = std::move(converter);
  state.pcm.reserve(kPcmBufferCapacity);
  // process_capture_packet indexes these sums by channel, so it must be given the same channel
  // count.
  state.energy.assign(channels, 0.0);
  return state;
}

void process_capture_packet(CaptureProcessingState& state, const std::vector<float>& samples, std::uint16_t channels,
                            CaptureInstant instant, const FrameSink& sink) {
  const std::uint32_t rate = state.converter.input_rate;
  const std::size_t frames = channels == 0 ? 0 : samples.size() / channels;
  const std::int64_t at = to_nanos(instant);
  if (state.expected) {
    const std::int64_t gap = at - to_nanos(*state.expected);
    // Gaps of up to 1 ms count as jitter, and overlaps or gaps above 30 s are passed over without
    // filling. At 48000 Hz, a packet expected at 10 ms that arrives stamped 25 ms gets 720 zeros
    // first. They go through the converter like real samples, and cutting after each one keeps the
    // PCM buffer small.
    if (gap > 1'000'000 && gap <= 30 * kNanosPerSecond) {
      const auto zeros = static_cast<std::uint64_t>(std::llround(static_cast<double>(rate) * static_cast<double>(gap) / 1e9));
      for (std::uint64_t i = 0; i < zeros; ++i) {
        push_capture_sample(state.converter, 0.0f, state.pcm);
        cut_frames(state.pcm, sink);
      }
    }
  }
  // Computed from this packet's own instant, so rounding errors do not add up across packets. The
  // rate must not be zero; build_capture_stream refuses such a config.
  state.expected = from_nanos(at + std::llround(static_cast<double>(frames) * 1e9 / rate));

  // The channel with the largest sum of squares supplies the whole packet, and the choice is made
  // anew for the next one. A mono packet skips the sums.
  std::size_t chosen = 0;
  if (channels > 1) {
    std::fill(state.energy.begin(), state.energy.end(), 0.0);
    for (std::size_t frame = 0; frame < frames; ++frame) {
      for (std::size_t channel = 0; channel < channels; ++channel) {
        const double value = samples[frame * channels + channel];
        state.energy[channel] += value * value;
      }
    }
    for (std::size_t channel = 1; channel < channels; ++channel) {
      // Ties go to the higher channel; the total order keeps a NaN sum ordered.
      if (std::strong_order(state.energy[channel], state.energy[chosen]) >= 0) chosen = channel;
    }
  }
  for (std::size_t frame = 0; frame < frames; ++frame) {
    push_capture_sample(state.converter, samples[frame * channels + chosen], state.pcm);
    cut_frames(state.pcm, sink);
  }
}

void finish_capture_processing(CaptureProcessingState& state, const FrameSink& sink) {
  // Flushing comes before cutting because the samples it releases may complete another frame.
  flush_pcm_converter(state.converter, state.pcm);
  cut_frames(state.pcm, sink);
  if (!state.pcm.empty()) {
    sink(std::move(state.pcm));
    state.pcm = {};
  }
}

void run_capture_processing(ProcessingContext context) {
  const std::uint16_t channels = context.channels == 0 ? 1 : context.channels;
  std::uint64_t input_frames = 0;
  bool seen_nonzero = false;
  auto elapsed_ms = [&] {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                context.opened_at)
                              .count());
  };
  CapturePacket packet;
  while (true) {
    // The packet that proved the stream alive was already taken off the queue while opening, so it
    // is processed before anything still queued.
    if (context.first_packet) {
      packet = std::move(*context.first_packet);
      context.first_packet.reset();
    } else if (context.receiver.receive(packet) != CaptureQueue::Received::item) {
      break;
    }
    if (input_frames == 0 && !packet.samples.empty()) {
      log_info(kCaptureTarget, "[timing][native-audio] phase=first-packet traceId=" + context.trace_id +
                                   " elapsedMs=" + elapsed_ms() + " processingMode=" + context.processing_mode);
    }
    const std::size_t frames = packet.samples.size() / channels;
    if (!seen_nonzero) {
      for (std::size_t frame = 0; frame < frames && !seen_nonzero; ++frame) {
        for (std::size_t channel = 0; channel < channels; ++channel) {
          if (packet.samples[frame * channels + channel] != 0.0f) {  // a NaN counts as sound
            seen_nonzero = true;
            // Counts received frames only, without the silence filled into gaps: a first nonzero
            // sample at frame 480 of a 48000 Hz stream gives 10.000 ms.
            const double leading = static_cast<double>(input_frames + frame) * 1000.0 / context.rate;
            log_info(kCaptureTarget, "[timing][native-audio] phase=first-nonzero traceId=" + context.trace_id +
                                         " elapsedMs=" + elapsed_ms() + " leadingZeroMs=" + milliseconds_3(leading) +
                                         " processingMode=" + context.processing_mode);
            break;
          }
        }
      }
    }
    input_frames += frames;
    process_capture_packet(context.state, packet.samples, channels, packet.instant, context.sink);
  }
  finish_capture_processing(context.state, context.sink);
  log_info(kCaptureTarget, "[native-audio] input-ended traceId=" + context.trace_id +
                               " processingMode=" + context.processing_mode +
                               " inputFrames=" + std::to_string(input_frames) +
                               " seenNonzero=" + (seen_nonzero ? "true" : "false") +
                               " droppedPackets=" + std::to_string(context.dropped ? context.dropped->load() : 0));
}

}  // namespace velmora::native_audio
