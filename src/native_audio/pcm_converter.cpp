/*
 * Converts a capture sample by sample: make_pcm_converter once, push_capture_sample for each input
 * sample, flush_pcm_converter at the end. Samples gather in input_chunk, pass through the
 * resampler into output_buffer, and take_output moves them on as integers. The input and output
 * counters kept along the way let the flush work out how much is still owed.
 */
#include "native_audio/pcm_converter.h"

#include <algorithm>
#include <cmath>

#include "native_audio/log_targets.h"

namespace velmora::native_audio {

// Wide enough for a 64-bit sample count times the output rate, which could overflow 64 bits.
__extension__ typedef unsigned __int128 Unsigned128;

std::int16_t convert_sample(float x) {
  // Clamping would let a NaN through, and converting it to an integer is undefined.
  if (std::isnan(x)) return 0;
  const float clamped = std::clamp(x, -1.0f, 1.0f);
  // The two scales reach both ends of the range: -1.0 gives -32768, 1.0 gives 32767, and 0.5 gives
  // 16383.5, rounded to 16384.
  const float scaled = clamped < 0.0f ? clamped * 32768.0f : clamped * 32767.0f;
  const float rounded = std::round(scaled);  // halves away from zero
  return static_cast<std::int16_t>(std::clamp(rounded, -32768.0f, 32767.0f));
}

Result<PcmConverter> make_pcm_converter(std::uint32_t input_rate_hz) {
  PcmConverter converter;
  converter.input_rate = input_rate_hz;
  if (input_rate_hz != kOutputSampleRateHz) {
    auto resampler = SincResampler::create(input_rate_hz, kOutputSampleRateHz);
    if (!resampler.has_value()) return resampler.error();
    // Read before the next line moves the resampler away.
    converter.delay_left = resampler.value().output_delay();
    converter.resampler.emplace(std::move(resampler).value());
    // process refuses other sizes, so this constant must equal the resampler's default chunk
    // length.
    converter.input_chunk.reserve(kResamplerChunkFrames);
    converter.output_buffer.reserve(kResamplerChunkFrames);
  }
  return converter;
}

namespace {

// Discards what is left of the delay, then appends at most `limit` samples.
void take_output(PcmConverter& converter, std::vector<std::int16_t>& pcm, std::uint64_t limit) {
  // With a delay of 100 left and 160 samples produced, 100 are skipped and 60 remain for the
  // limit. Samples beyond the limit are discarded with the buffer.
  const std::uint64_t produced = converter.output_buffer.size();
  const std::uint64_t skipped = std::min(produced, converter.delay_left);
  converter.delay_left -= skipped;
  const std::uint64_t kept = std::min(produced - skipped, limit);
  for (std::uint64_t i = 0; i < kept; ++i) pcm.push_back(convert_sample(converter.output_buffer[skipped + i]));
  converter.output_samples += kept;
  converter.output_buffer.clear();
}

}  // namespace

void push_capture_sample(PcmConverter& converter, float x, std::vector<std::int16_t>& pcm) {
  ++converter.input_samples;
  if (!converter.resampler) {
    pcm.push_back(convert_sample(x));
    ++converter.output_samples;
    return;
  }
  converter.input_chunk.push_back(x);
  if (converter.input_chunk.size() < kResamplerChunkFrames) return;
  auto ran = converter.resampler->process(converter.input_chunk, converter.output_buffer);
  if (ran.has_value()) {
    take_output(converter, pcm, UINT64_MAX);
  } else {
    converter.output_buffer.clear();
    log_error(kCaptureTarget, "[native-audio] resampler failed: " + ran.error().message);
  }
  converter.input_chunk.clear();
}

void flush_pcm_converter(PcmConverter& converter, std::vector<std::int16_t>& pcm) {
  if (!converter.resampler) return;
  const Unsigned128 rate = converter.input_rate;
  // Adding half the rate rounds to nearest: 1000 samples at 44100 Hz come to 362.8, so 363.
  const auto expected = static_cast<std::uint64_t>(
      (static_cast<Unsigned128>(converter.input_samples) * kOutputSampleRateHz + rate / 2) / rate);
  // The comparison keeps the unsigned subtraction from wrapping.
  auto room = [&] { return converter.output_samples < expected ? expected - converter.output_samples : 0; };
  if (!converter.input_chunk.empty()) {
    auto ran = converter.resampler->process_partial(converter.input_chunk, converter.output_buffer);
    if (ran.has_value()) {
      take_output(converter, pcm, room());
    } else {
      converter.output_buffer.clear();
      log_error(kCaptureTarget, "[native-audio] resampler flush failed: " + ran.error().message);
    }
    converter.input_chunk.clear();
  }
  while (converter.output_samples < expected) {
    // An empty input feeds a chunk of silence, which pushes the delayed tail out.
    auto ran = converter.resampler->process_partial({}, converter.output_buffer);
    if (!ran.has_value()) {
      converter.output_buffer.clear();
      log_error(kCaptureTarget, "[native-audio] resampler drain failed: " + ran.error().message);
      return;
    }
    // Without this a chunk that yields nothing would keep the loop running for ever.
    if (ran.value() == 0) return;
    take_output(converter, pcm, room());
  }
}

}  // namespace velmora::native_audio
