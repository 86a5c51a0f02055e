/*
 * Turns untrusted-length input into a bounded payload: the length line is checked digit by digit,
 * then the payload is gathered in chunks of up to 64 KiB, and a separate parser reads a leading
 * decimal with an overflow check.
 */
#include "worker/framing.h"

#include <algorithm>

namespace mirelle {
namespace {
constexpr std::size_t kPayloadChunkBytes = 64 * 1024;
}

FramedPayload read_framed_payload(const ReadBytes& read) {
  std::uint64_t length = 0;
  std::size_t digits = 0;
  for (;;) {
    char byte = 0;
    if (read(&byte, 1) == 0 || byte == '\n') break;
    // Refusing the 11th digit before the multiplication keeps length at or below 9999999999, far
    // from 64-bit overflow.
    if (byte < '0' || byte > '9' || digits == kMaxLengthDigits) {
      return {FramingStatus::bad_length, {}};
    }
    length = length * 10 + static_cast<std::uint64_t>(byte - '0');
    ++digits;
  }
  if (digits == 0) return {FramingStatus::empty_length, {}};
  if (length == 0 || length > kMaxPayloadBytes) return {FramingStatus::bad_length, {}};

  FramedPayload framed;
  std::size_t have = 0;
  const std::size_t want = static_cast<std::size_t>(length);
  while (have < want) {
    const std::size_t chunk = std::min(kPayloadChunkBytes, want - have);
    framed.payload.resize(have + chunk);
    const std::size_t got = read(framed.payload.data() + have, chunk);
    if (got == 0) return {FramingStatus::short_payload, {}};
    have += got;
  }
  framed.payload.resize(have);
  return framed;
}

std::optional<std::uint64_t> parse_leading_decimal(std::u16string_view text) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    const std::uint64_t digit = text[i] - u'0';
    // Tests before multiplying: with value 1844674407370955161 the digit 5 still fits, while 6
    // gives a limit one lower and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (i == 0) return std::nullopt;
  return value;
}

}  // namespace mirelle
