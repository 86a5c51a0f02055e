/*
 * Checks the conversion of float samples at a device rate to 16-bit samples at 16 kHz. Most tests
 * build a synthetic signal, push it through a fresh converter one sample at a time, flush it, and
 * then measure the length, the position of a peak or the level of the result. The flush has to
 * come last, since it delivers what the resampler still holds. The final test calls the resampler
 * directly to check its chunk sizes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "native_audio/pcm_converter.h"

namespace velmora::native_audio {
namespace {

std::vector<std::int16_t> run_converter(std::uint32_t rate, const std::vector<float>& input) {
  auto converter = make_pcm_converter(rate);
  EXPECT_TRUE(converter.has_value());
  std::vector<std::int16_t> pcm;
  for (float x : input) push_capture_sample(converter.value(), x, pcm);
  flush_pcm_converter(converter.value(), pcm);
  // The converter's own output counter must agree with what was really appended, the flush
  // included.
  EXPECT_EQ(converter.value().output_samples, pcm.size());
  return pcm;
}

std::vector<float> tone(std::uint32_t rate, double hz, double amplitude, std::size_t samples) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return out;
}

// RMS of the middle half, away from the filter's ramps at both ends.
double middle_rms(const std::vector<std::int16_t>& pcm) {
  double sum = 0;
  // One second of output has 16,000 samples, of which 4,000 up to 12,000 are measured. The input
  // needs at least two samples, or the range is empty and the mean divides by zero.
  const std::size_t from = pcm.size() / 4, to = pcm.size() * 3 / 4;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
  return std::sqrt(sum / static_cast<double>(to - from)) / 32767.0;
}

TEST(PcmConverter, DelayToSkipFollowsTheRateAndNoResamplerRunsAtSixteenKilohertz) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t delay;
  };
  // The delay is 64 × 16000 / rate, rounded down: 48000 gives 21.33 and so 21, and 96000 gives
  // 10.67 and so 10, not 11. At 16000 there is no filter and nothing to skip.
  for (const auto& c : {Case{48000, 21}, Case{44100, 23}, Case{8000, 128}, Case{96000, 10}, Case{16000, 0}}) {
    SCOPED_TRACE(c.rate);
    auto converter = make_pcm_converter(c.rate);
    ASSERT_TRUE(converter.has_value());
    EXPECT_EQ(converter.value().delay_left, c.delay);
    EXPECT_EQ(converter.value().resampler.has_value(), c.rate != 16000);
  }
  EXPECT_FALSE(make_pcm_converter(0).has_value());
}

TEST(PcmConverter, DeliversTheInputLengthAtSixteenKilohertzRoundedHalfUp) {
  struct Case {
    std::uint32_t rate;
    std::size_t input;
    std::size_t output;
  };
  // The expected length is input × 16000 / rate to the nearest whole sample. 1000 samples at 44100
  // Hz make 362.8 and so 363; at 48000 Hz one sample makes 0.33 and yields nothing, while two make
  // 0.67 and yield one.
  const Case cases[] = {{48000, 48000, 16000}, {44100, 1000, 363}, {44100, 44100, 16000}, {8000, 8000, 16000},
                        {48000, 479, 160},     {48000, 1, 0},      {48000, 2, 1},         {22050, 12345, 8958},
                        {16000, 640, 640},     {48000, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.input) + " samples");
    EXPECT_EQ(run_converter(c.rate, tone(c.rate, 440, 0.3, c.input)).size(), c.output);
  }
}

TEST(PcmConverter, SixteenKilohertzPassesSampleForSample) {
  const std::vector<float> input = {0.0f, 0.5f, -1.0f, 1.0f, 0.25f};
  const auto pcm = run_converter(16000, input);
  // Full scale is not symmetric in 16 bits: -1.0 reaches -32768, but 1.0 stops at 32767.
  EXPECT_EQ(pcm, (std::vector<std::int16_t>{0, 16384, -32768, 32767, 8192}));
}

TEST(PcmConverter, AnImpulseLandsWhereTheDelayRulePutsIt) {
  // Output m stands for the input instant m / ratio - 64; after the skip of
  // d samples an impulse at input n peaks at (n + 64) × ratio - d.
  struct Case {
    std::uint32_t rate;
    std::size_t at;
  };
  for (const auto& c : {Case{48000, 3000}, Case{44100, 3001}, Case{8000, 3000}, Case{32000, 3000}}) {
    SCOPED_TRACE(c.rate);
    std::vector<float> input(6000, 0.0f);
    input[c.at] = 0.9f;
    const auto pcm = run_converter(c.rate, input);
    const double ratio = 16000.0 / c.rate;
    // For 48000 Hz and input 3000 this is 3064 / 3 - 21 = 1000.33, so the peak is expected at
    // output 1000.
    const double expected = (static_cast<double>(c.at) + 64.0) * ratio - std::floor(64.0 * ratio);
    // Compares magnitudes, so a negative swing larger than the main peak would be found as well.
    const auto peak = std::max_element(pcm.begin(), pcm.end(), [](auto a, auto b) { return std::abs(a) < std::abs(b); });
    EXPECT_EQ(peak - pcm.begin(), std::lround(expected));
  }
}

TEST(PcmConverter, KeepsAPassbandToneAndRemovesWhatWouldAlias) {
  struct Case {
    std::uint32_t rate;
    double hz;
    double max_db;
    double min_db;
  };
  // Output at 16 kHz can only hold tones below 8 kHz. Unfiltered, 12,000 Hz would fold to 4,000 Hz
  // and 9,000 Hz to 7,000 Hz, so both must drop by at least 60 dB.
  const Case cases[] = {
      {48000, 1000, 0.1, -0.1}, {44100, 1000, 0.1, -0.1}, {8000, 1000, 0.1, -0.1},  {48000, 6000, 0.1, -0.1},
      {48000, 12000, -60, -400}, {44100, 9000, -60, -400}
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz input, tone " + std::to_string(c.hz));
    const double amplitude = 0.5;
    const auto pcm = run_converter(c.rate, tone(c.rate, c.hz, amplitude, c.rate));
    // The level is relative to the RMS of the input sine, amplitude / √2. The floor of 1e-20 keeps
    // the logarithm finite; complete silence then reads about -391 dB, still above the lower limit
    // of -400.
    const double level_db = 20.0 * std::log10(std::max(middle_rms(pcm), 1e-20) / (amplitude / std::sqrt(2.0)));
    EXPECT_LE(level_db, c.max_db);
    EXPECT_GE(level_db, c.min_db);
  }
}

TEST(SincResampler, RefusesAWrongChunkAndAnOverlongPartial) {
  auto resampler = SincResampler::create(48000, 16000);
  ASSERT_TRUE(resampler.has_value());
  std::vector<float> out;
  EXPECT_FALSE(resampler.value().process(std::vector<float>(100, 0.0f), out).has_value());
  EXPECT_FALSE(resampler.value().process_partial(std::vector<float>(481, 0.0f), out).has_value());
  // An empty partial pushes out held samples and still yields a full 160, the output of 480 input
  // samples at this ratio.
  auto drained = resampler.value().process_partial({}, out);
  ASSERT_TRUE(drained.has_value());
  EXPECT_EQ(drained.value(), 160u);
}

}  // namespace
}  // namespace velmora::native_audio
