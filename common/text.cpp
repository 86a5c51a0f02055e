/*
 * Walks UTF-8 text one scalar at a time to check, repair, trim, count and cut it. The loops share
 * one decoding step that returns the scalar and the next offset, and validity checking and
 * counting first jump over ASCII eight bytes at a time. Offsets are 32-bit because ICU's macro
 * works on them, while the results are byte offsets, views into the caller's text or new strings.
 * A returned view is valid only as long as the text it was cut from.
 */
#include "common/text.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace velmora::text {
namespace {

// One step of ICU's checked decoder: the scalar (negative when the bytes at
// `offset` are no valid sequence) and the offset after what was consumed.
struct Step {
  UChar32 scalar;
  std::int32_t next;
};

// Needs `offset` below the size. It consumes at least one byte even when the sequence is invalid,
// which is what makes the loops below end.
Step decode_at(std::string_view bytes, std::int32_t offset) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  UChar32 scalar = 0;
  // The macro moves `offset`, here the function's own copy, past what it read.
  U8_NEXT(data, offset, length, scalar);
  return {scalar, offset};
}

// The offset of the first byte at or after `offset` that is not ASCII, or
// near the end: eight bytes are tested at once, since most stored text is
// ASCII and each of those bytes is one scalar.
std::int32_t skip_ascii_words(std::string_view bytes, std::int32_t offset) {
  const auto length = static_cast<std::int32_t>(bytes.size());
  while (length - offset >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + offset, 8);
    // A set top bit in one of the eight bytes means non-ASCII. The offset then stays at the start
    // of the word, so the caller decodes up to seven ASCII bytes singly before reaching it.
    if ((word & 0x8080808080808080u) != 0) break;
    offset += 8;
  }
  return offset;
}

// A negative scalar would also pass the first test, so callers must rule out invalid sequences
// before asking.
bool is_control(UChar32 scalar) { return scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F); }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::int32_t offset = 0; offset < static_cast<std::int32_t>(bytes.size());) {
    offset = skip_ascii_words(bytes, offset);
    if (offset == static_cast<std::int32_t>(bytes.size())) break;
    const Step step = decode_at(bytes, offset);
    if (step.scalar < 0) return false;
    offset = step.next;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // A first guess only: an invalid byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (std::int32_t offset = 0; offset < static_cast<std::int32_t>(bytes.size());) {
    const Step step = decode_at(bytes, offset);
    if (step.scalar < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(step.next - offset)));
    }
    offset = step.next;
  }
  return out;
}

bool is_unicode_white_space(char32_t scalar) {
  switch (scalar) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return scalar >= 0x2000 && scalar <= 0x200A;
  }
}

// One forward pass: `begin` is set at the first scalar that is not white space, and `end` moves
// behind each later one, so inner spaces stay. For " a b " begin is 1 and end is 4, giving "a b".
// An invalid sequence counts as content.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen_content = false;
  for (std::int32_t offset = 0; offset < static_cast<std::int32_t>(text.size());) {
    const Step step = decode_at(text, offset);
    const bool space = step.scalar >= 0 && is_unicode_white_space(static_cast<char32_t>(step.scalar));
    if (!space) {
      if (!seen_content) begin = static_cast<std::size_t>(offset);
      seen_content = true;
      end = static_cast<std::size_t>(step.next);
    }
    offset = step.next;
  }
  // An empty view that still points into `text`.
  if (!seen_content) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::size_t find_white_space(std::string_view text) {
  for (std::int32_t offset = 0; offset < static_cast<std::int32_t>(text.size());) {
    const Step step = decode_at(text, offset);
    if (step.scalar >= 0 && is_unicode_white_space(static_cast<char32_t>(step.scalar))) {
      return static_cast<std::size_t>(offset);
    }
    offset = step.next;
  }
  return text.size();
}

std::string drop_controls_and_limit(std::string_view text, std::size_t max_scalars) {
  std::string out;
  std::size_t kept = 0;
  // Dropped controls do not use up the limit: "a", tab, "bc" with a limit of 2 gives "ab".
  for (std::int32_t offset = 0; offset < static_cast<std::int32_t>(text.size()) && kept < max_scalars;) {
    const Step step = decode_at(text, offset);
    if (step.scalar >= 0 && !is_control(step.scalar)) {
      out.append(text.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(step.next - offset)));
      ++kept;
    }
    offset = step.next;
  }
  return out;
}

// ASCII words are added in bulk and the loop's ++count stands for the one scalar decoded after
// them. Nine ASCII bytes give 8 from the jump and 1 from the decoder. An invalid sequence counts
// as one.
std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (std::int32_t offset = 0; offset < static_cast<std::int32_t>(text.size()); ++count) {
    const std::int32_t after_ascii = skip_ascii_words(text, offset);
    count += static_cast<std::size_t>(after_ascii - offset);
    offset = after_ascii;
    // Leaving here skips ++count, so eight ASCII bytes count as 8 and not 9.
    if (offset == static_cast<std::int32_t>(text.size())) break;
    offset = decode_at(text, offset).next;
  }
  return count;
}

// The cut falls between decoding steps, so it never splits a valid sequence.
std::string_view first_scalars(std::string_view text, std::size_t max_scalars) {
  std::int32_t offset = 0;
  for (std::size_t taken = 0; taken < max_scalars && offset < static_cast<std::int32_t>(text.size()); ++taken) {
    offset = decode_at(text, offset).next;
  }
  return text.substr(0, static_cast<std::size_t>(offset));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view left, std::string_view right) {
  // Lowering keeps the length, so texts of different size are refused before two copies are made.
  return left.size() == right.size() && ascii_lower(left) == ascii_lower(right);
}

}  // namespace velmora::text
