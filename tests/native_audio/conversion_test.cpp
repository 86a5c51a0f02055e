/*
 * Checks the two number conversions on the way from device samples to 16-bit PCM. Device formats
 * are first brought to floats, with integers divided by a power of two, and a float is then
 * scaled, rounded and limited to the 16-bit range. The expected values sit at the ends and the
 * midpoint of each range, where a wrong scale or offset shows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "native_audio/capture_processing.h"
#include "native_audio/pcm_converter.h"

namespace velmora::native_audio {
namespace {

using platform::audio::SampleFormat;

TEST(ConvertSample, MapsFloatsOntoSixteenBitsWithTheAsymmetricScale) {
  struct Case {
    float x;
    std::int16_t expected;
  };
  // Positive values are scaled by 32767 and negative ones by 32768, so 1 and -1 both reach the end
  // of the range; values beyond are clamped.
  const Case cases[] = {
      {1.0f, 32767},    {-1.0f, -32768}, {0.5f, 16384},  // 16383.5 rounds away from zero
      {-0.5f, -16384},  {2.7f, 32767},   {-9.0f, -32768}, {0.0f, 0},
      {-0.0f, 0},       {1.0f / 65534.0f, 1},  // 0.5 at the positive scale rounds up
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(convert_sample(c.x), c.expected);
  }
}

// T must have the width of `format`, as the count is in samples, not bytes.
template <class T>
std::vector<float> convert(SampleFormat format, std::vector<T> values) {
  std::vector<float> out;
  EXPECT_TRUE(convert_to_float(format, values.data(), values.size(), out));
  return out;
}

TEST(ConvertToFloat, MapsEachFormatsFullRangeByPowersOfTwo) {
  EXPECT_EQ(convert<std::int8_t>(SampleFormat::I8, {-128, 127, 0}), (std::vector<float>{-1.0f, 127.0f / 128, 0.0f}));
  EXPECT_EQ(convert<std::int16_t>(SampleFormat::I16, {-32768, 32767, 1}),
            (std::vector<float>{-1.0f, 32767.0f / 32768, 1.0f / 32768}));
  // The largest 32-bit values round to exactly 1.0 as floats.
  EXPECT_EQ(convert<std::int32_t>(SampleFormat::I32, {INT32_MIN, INT32_MAX}), (std::vector<float>{-1.0f, 1.0f}));
  // Unsigned formats are centred first: 255 - 128 = 127, then 127 / 128.
  EXPECT_EQ(convert<std::uint8_t>(SampleFormat::U8, {128, 0, 255}), (std::vector<float>{0.0f, -1.0f, 127.0f / 128}));
  EXPECT_EQ(convert<std::uint16_t>(SampleFormat::U16, {32768, 0, 65535}),
            (std::vector<float>{0.0f, -1.0f, 32767.0f / 32768}));
  EXPECT_EQ(convert<std::uint32_t>(SampleFormat::U32, {0x80000000u, 0u, 0xFFFFFFFFu}),
            (std::vector<float>{0.0f, -1.0f, 1.0f}));
  // Floats pass through unclamped, so 1.5 stays 1.5.
  EXPECT_EQ(convert<float>(SampleFormat::F32, {1.5f, -0.25f}), (std::vector<float>{1.5f, -0.25f}));
  EXPECT_EQ(convert<double>(SampleFormat::F64, {0.1, -2.0}), (std::vector<float>{0.1f, -2.0f}));
}

TEST(ConvertToFloat, RefusesTheFormatsNoStreamCarries) {
  std::vector<float> out;
  // Eight bytes hold one sample of the widest format listed.
  const unsigned char bytes[8] = {};
  for (auto format : {SampleFormat::I24, SampleFormat::I64, SampleFormat::U24, SampleFormat::U64, SampleFormat::DsdU8,
                      SampleFormat::DsdU16, SampleFormat::DsdU32}) {
    EXPECT_FALSE(convert_to_float(format, bytes, 1, out)) << platform::audio::sample_format_name(format);
  }
}

}  // namespace
}  // namespace velmora::native_audio
