/*
 * Resamples a stream with a windowed-sinc filter whose values are tabulated once in create.
 * process and process_partial check the input size and pass it to run, which appends it to the
 * history, computes every output whose position the input has reached, and drops samples no later
 * output needs. Positions come from integer counters, so no rounding error builds up over a long
 * stream. Output is appended to the caller's vector, which is not cleared here.
 */
#include "native_audio/sinc_resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

namespace velmora::native_audio {
namespace {

// Runs from 0 at u = 0 through 1 at u = 0.5 back to 0 at u = 1.
double blackman(double u) {
  return 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * u) + 0.08 * std::cos(4.0 * std::numbers::pi * u);
}

// The filter at `x` input samples from the output instant.
double kernel(double x, double cutoff, double half) {
  if (std::abs(x) >= half) return 0.0;
  const double u = cutoff * x;
  // The centre is set to its limit of 1, since the formula would divide zero by zero there.
  const double sinc = u == 0.0 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
  const double window = blackman((x + half) / (2.0 * half));
  return cutoff * sinc * window * window;
}

// Eight partial sums per row, so the compiler can keep them in vector
// registers without reordering a single float sum.
void dot3(const float* x, const float* r0, const float* r1, const float* r2, std::size_t n, double& d0, double& d1,
          double& d2) {
  // The lanes sum in float and are joined in double at the end; the three rows share one pass over
  // x.
  float a0[8] = {}, a1[8] = {}, a2[8] = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (std::size_t j = 0; j < 8; ++j) {
      a0[j] += x[k + j] * r0[k + j];
      a1[j] += x[k + j] * r1[k + j];
      a2[j] += x[k + j] * r2[k + j];
    }
  }
  double s0 = 0, s1 = 0, s2 = 0;
  for (; k < n; ++k) {
    s0 += x[k] * r0[k];
    s1 += x[k] * r1[k];
    s2 += x[k] * r2[k];
  }
  for (std::size_t j = 0; j < 8; ++j) {
    s0 += a0[j];
    s1 += a1[j];
    s2 += a2[j];
  }
  d0 = s0;
  d1 = s1;
  d2 = s2;
}

}  // namespace

Result<SincResampler> SincResampler::create(std::uint32_t input_rate_hz, std::uint32_t output_rate_hz,
                                            const SincSettings& settings) {
  if (input_rate_hz == 0 || output_rate_hz == 0) {
    return make_error(ErrorCode::invalid_argument, "sample rates must be above zero");
  }
  // A multiple of 8 lets dot3 cover a whole row in its eight-wide loop. The negated cutoff test
  // also rejects a NaN.
  if (settings.sinc_length < 8 || settings.sinc_length % 8 != 0 || settings.oversampling == 0 ||
      settings.chunk_frames == 0 || !(settings.cutoff > 0.0f && settings.cutoff <= 1.0f)) {
    return make_error(ErrorCode::invalid_argument, "resampler settings out of range");
  }
  SincResampler resampler;
  resampler.input_rate_ = input_rate_hz;
  resampler.output_rate_ = output_rate_hz;
  resampler.taps_ = settings.sinc_length;
  resampler.oversampling_ = settings.oversampling;
  resampler.chunk_ = settings.chunk_frames;
  const double half = static_cast<double>(settings.sinc_length) / 2.0;
  // When the rate goes down the cutoff shrinks with it, for example to a third from 48000 to 16000
  // Hz, to hold back frequencies the output rate cannot carry.
  const double cutoff = static_cast<double>(settings.cutoff) * std::min(1.0, resampler.ratio());
  // Rows run from one phase step below 0 to one above 1, so the interpolation has a neighbour on
  // both sides. With an oversampling of 4 that is 7 rows, from -0.25 to 1.25.
  const std::size_t rows = settings.oversampling + 3;
  resampler.table_.resize(rows * resampler.taps_);
  for (std::size_t row = 0; row < rows; ++row) {
    const double phase = (static_cast<double>(row) - 1.0) / static_cast<double>(settings.oversampling);
    for (std::size_t k = 0; k < resampler.taps_; ++k) {
      resampler.table_[row * resampler.taps_ + k] =
          static_cast<float>(kernel(phase + half - 1.0 - static_cast<double>(k), cutoff, half));
    }
  }
  // Zeros stand in for the samples before the first, so output 0 can read a full window. From here
  // on history_start_ plus the history's size equals input_total_.
  resampler.history_.assign(resampler.taps_ - 1, 0.0f);
  resampler.history_start_ = -static_cast<std::int64_t>(resampler.taps_ - 1);
  return resampler;
}

std::size_t SincResampler::output_delay() const {
  // Half the filter length in output samples, rounded down: 256 taps at a ratio of one third give
  // 42.
  return static_cast<std::size_t>(static_cast<double>(taps_) * ratio() / 2.0);
}

float SincResampler::output_at(std::uint64_t m) const {
  // For 44100 to 16000 Hz, output 1 lies at 44100 / 16000: base 2 and a fraction of 0.75625.
  const std::uint64_t position = m * input_rate_;
  const auto base = static_cast<std::int64_t>(position / output_rate_);
  const double frac = static_cast<double>(position % output_rate_) / output_rate_;
  const double scaled = frac * static_cast<double>(oversampling_);
  // Can round up to oversampling_ itself, which the extra rows at the table's end allow for.
  const auto nearest = static_cast<std::size_t>(std::lround(scaled));
  const double offset = scaled - static_cast<double>(nearest);
  const float* x = history_.data() + (base - static_cast<std::int64_t>(taps_ - 1) - history_start_);
  // Rows nearest - 1, nearest, nearest + 1 sit at table rows nearest .. nearest + 2.
  const float* rows = table_.data() + nearest * taps_;
  double before = 0, at = 0, after = 0;
  dot3(x, rows, rows + taps_, rows + 2 * taps_, taps_, before, at, after);
  // A parabola through the three sums, read at an offset between -0.5 and 0.5; offset 0 gives the
  // middle sum.
  return static_cast<float>(at + offset * (after - before) / 2.0 + offset * offset * (after - 2.0 * at + before) / 2.0);
}

std::size_t SincResampler::run(std::span<const float> input, std::vector<float>& out) {
  history_.insert(history_.end(), input.begin(), input.end());
  input_total_ += input.size();
  std::size_t produced = 0;
  // True while the output's base sample has arrived. 480 samples from 48000 to 16000 Hz give 160
  // outputs.
  while (next_output_ * input_rate_ < input_total_ * output_rate_) {
    out.push_back(output_at(next_output_));
    ++next_output_;
    ++produced;
  }
  const auto oldest_needed =
      static_cast<std::int64_t>(next_output_ * input_rate_ / output_rate_) - static_cast<std::int64_t>(taps_ - 1);
  if (oldest_needed > history_start_) {
    // Capped at the history's size, because a large step can place the next window beyond all
    // samples held.
    const auto drop = std::min<std::size_t>(static_cast<std::size_t>(oldest_needed - history_start_), history_.size());
    history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
    history_start_ += static_cast<std::int64_t>(drop);
  }
  return produced;
}

Result<std::size_t> SincResampler::process(std::span<const float> chunk, std::vector<float>& out) {
  if (chunk.size() != chunk_) {
    return make_error(ErrorCode::invalid_argument,
                      "expected a chunk of " + std::to_string(chunk_) + " frames, got " + std::to_string(chunk.size()));
  }
  return run(chunk, out);
}

Result<std::size_t> SincResampler::process_partial(std::span<const float> input, std::vector<float>& out) {
  if (input.size() > chunk_) {
    return make_error(ErrorCode::invalid_argument, "partial chunk longer than a chunk");
  }
  // Silence counts as input and moves the position on, so real samples should not follow it.
  if (input.empty()) {
    const std::vector<float> silence(chunk_, 0.0f);
    return run(silence, out);
  }
  return run(input, out);
}

}  // namespace velmora::native_audio
