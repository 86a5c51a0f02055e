#pragma once

// Each stream format's samples on the full scale, where 1.0 is the format's
// full level: integers by exact powers of two (so the most negative value
// reaches exactly -1.0), the unsigned ones about their middle, floats as
// they are. Shared by the capture's data callback and the permission probe.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/audio_capture.h"

namespace velmora::native_audio {

namespace scale_detail {
template <class T, class Map, class Visit>
void each(const void* data, std::size_t count, Map map, Visit& visit) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < count; ++i) {
    T value;
    std::memcpy(&value, bytes + i * sizeof(T), sizeof(T));
    visit(i, map(value));
  }
}
}  // namespace scale_detail

// Calls visit(index, value) for every sample; false for a format no stream
// carries.
template <class Visit>
bool visit_full_scale(platform::audio::SampleFormat format, const void* data, std::size_t count, Visit&& visit) {
  using platform::audio::SampleFormat;
  using scale_detail::each;
  switch (format) {
    case SampleFormat::I8:
      each<std::int8_t>(data, count, [](std::int8_t x) { return static_cast<float>(x) * 0x1p-7f; }, visit);
      return true;
    case SampleFormat::I16:
      each<std::int16_t>(data, count, [](std::int16_t x) { return static_cast<float>(x) * 0x1p-15f; }, visit);
      return true;
    case SampleFormat::I32:
      each<std::int32_t>(data, count, [](std::int32_t x) { return static_cast<float>(x) * 0x1p-31f; }, visit);
      return true;
    case SampleFormat::U8:
      each<std::uint8_t>(data, count, [](std::uint8_t x) { return static_cast<float>(static_cast<int>(x) - 128) * 0x1p-7f; },
                         visit);
      return true;
    case SampleFormat::U16:
      each<std::uint16_t>(data, count,
                          [](std::uint16_t x) { return static_cast<float>(static_cast<int>(x) - 32768) * 0x1p-15f; }, visit);
      return true;
    case SampleFormat::U32:
      // The top bit flipped is the offset value read as a signed integer.
      each<std::uint32_t>(data, count,
                          [](std::uint32_t x) { return static_cast<float>(std::bit_cast<std::int32_t>(x ^ 0x80000000u)) * 0x1p-31f; },
                          visit);
      return true;
    case SampleFormat::F32: each<float>(data, count, [](float x) { return x; }, visit); return true;
    case SampleFormat::F64: each<double>(data, count, [](double x) { return static_cast<float>(x); }, visit); return true;
    default: return false;
  }
}

}  // namespace velmora::native_audio
