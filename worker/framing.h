#pragma once

// The worker's standard-input framing: a length line of 1 to 10 ASCII digits
// ended by a line feed (or the end of input), then exactly that many bytes of
// UTF-8 (1 to 2147483647). Nothing after the payload is read. Pure: the bytes
// come from a ReadBytes function (ReadFile on standard input in the worker).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirelle {

inline constexpr std::uint64_t kMaxPayloadBytes = 2147483647;
inline constexpr std::size_t kMaxLengthDigits = 10;

enum class FramingStatus {
  ok,
  empty_length,   // line feed or end of input before any digit: exit 1 ("mirelle failed")
  bad_length,     // a non-digit, an 11th digit, 0 or above 2147483647: exit 2
  short_payload,  // input ended before the announced bytes: exit 2
};

struct FramedPayload {
  FramingStatus status = FramingStatus::ok;
  std::string payload;
};

// Reads up to capacity bytes into buffer; 0 means end of input or a failed
// read (a closed pipe reports its end as a failure).
using ReadBytes = std::function<std::size_t(char* buffer, std::size_t capacity)>;

// The length line is read one byte at a time so that not a byte past the
// payload is consumed. The payload buffer grows with what actually arrives,
// so a huge announced length with a short input fails as short_payload
// instead of reserving the announced size up front.
FramedPayload read_framed_payload(const ReadBytes& read);

// The target window argument: the leading decimal digits as an unsigned
// 64-bit number. Nothing when it does not start with a digit or overflows.
std::optional<std::uint64_t> parse_leading_decimal(std::u16string_view text);

}  // namespace mirelle
