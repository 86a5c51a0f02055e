#pragma once

// A windowed-sinc resampler for one channel with fixed input chunks, our own
// because the filter is fixed to the tap: 128 taps at the input rate, a
// squared Blackman window, a sinc table oversampled 128 times and read with
// quadratic interpolation, and a cutoff relative to the lower rate's Nyquist
// frequency. libsoxr chooses its own filters.
//
// Contract:
// - Output sample m stands for the input instant m / ratio - 64 (in input
//   samples): the stream starts with half a filter of silence, which is the
//   output_delay() the caller discards.
// - process() takes exactly one chunk; process_partial() takes a shorter
//   last chunk, and with no input drains the delay line (one chunk of
//   silence). Both append to `out` and answer how many samples they added.
// - Output counts are exact: after n input samples the resampler has
//   produced ceil(n × ratio) samples in total, however the input was cut.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

namespace velmora::native_audio {

struct SincSettings {
  std::size_t sinc_length = 128;
  float cutoff = 0.92608577f;
  std::size_t oversampling = 128;
  std::size_t chunk_frames = 480;
};

class SincResampler {
 public:
  static Result<SincResampler> create(std::uint32_t input_rate_hz, std::uint32_t output_rate_hz,
                                      const SincSettings& settings = {});

  double ratio() const { return static_cast<double>(output_rate_) / input_rate_; }
  std::size_t chunk_frames() const { return chunk_; }
  // ⌊sinc length / 2 × ratio⌋ output samples.
  std::size_t output_delay() const;

  Result<std::size_t> process(std::span<const float> chunk, std::vector<float>& out);
  Result<std::size_t> process_partial(std::span<const float> input, std::vector<float>& out);

 private:
  SincResampler() = default;
  std::size_t run(std::span<const float> input, std::vector<float>& out);
  float output_at(std::uint64_t m) const;

  std::uint32_t input_rate_ = 0;
  std::uint32_t output_rate_ = 0;
  std::size_t taps_ = 0;
  std::size_t oversampling_ = 0;
  std::size_t chunk_ = 0;
  // Rows of `taps_` coefficients, one per table phase -1 .. oversampling + 1.
  std::vector<float> table_;
  // Input samples from absolute index history_start_ on (negative: the
  // leading silence).
  std::vector<float> history_;
  std::int64_t history_start_ = 0;
  std::uint64_t input_total_ = 0;
  std::uint64_t next_output_ = 0;
};

}  // namespace velmora::native_audio
