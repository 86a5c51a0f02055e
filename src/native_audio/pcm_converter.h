#pragma once

// The per-capture conversion of mono float samples to 16 kHz signed 16-bit
// PCM: the sinc resampler in fixed chunks of 480 input samples, the skip of
// its output delay, and an exact total at the end of the input.
//
// Owned by the capture's processing thread alone; nothing here locks.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "native_audio/sinc_resampler.h"

namespace velmora::native_audio {

inline constexpr std::uint32_t kOutputSampleRateHz = 16000;
inline constexpr std::size_t kResamplerChunkFrames = 480;
inline constexpr std::size_t kPcmBufferCapacity = 1280;

// Clamp to -1 .. 1, scale by 32768 below zero and 32767 above, round halves
// away from zero; a NaN becomes 0.
std::int16_t convert_sample(float x);

struct PcmConverter {
  std::vector<float> input_chunk;
  std::vector<float> output_buffer;
  std::optional<SincResampler> resampler;
  std::uint64_t delay_left = 0;
  std::uint64_t input_samples = 0;
  std::uint64_t output_samples = 0;
  std::uint32_t input_rate = 0;
};

// No resampler at 16,000 Hz; otherwise ratio 16000 / rate with the fixed
// settings. Fails with the resampler's text (a rate of 0 among them).
Result<PcmConverter> make_pcm_converter(std::uint32_t input_rate_hz);

void push_capture_sample(PcmConverter& converter, float x, std::vector<std::int16_t>& pcm);
// At the end of the input: the partial chunk, then the drained tail, up to
// the input length at 16 kHz rounded to the nearest sample.
void flush_pcm_converter(PcmConverter& converter, std::vector<std::int16_t>& pcm);

}  // namespace velmora::native_audio
