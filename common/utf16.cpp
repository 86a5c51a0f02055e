/*
 * Converts between UTF-8 and UTF-16 and writes UTF-16 units as hex digits, without any library for
 * Unicode. The direction from UTF-8 refuses a text at its first fault, while the way back replaces
 * lone surrogates and always gives a result. The hex writer looks for a terminator within a fixed
 * bound before it encodes anything.
 */
#include "common/utf16.h"

namespace velmora::text {

std::optional<std::u16string> utf8_to_utf16_strict(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char b0 = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    // `minimum` is the smallest code point that needs this many bytes; a smaller result is an
    // overlong form. Lead bytes C0 and C1 could only start such forms, and F5 and above would pass
    // U+10FFFF, so no branch takes them.
    char32_t c = 0, minimum = 0;
    if (b0 < 0x80) {
      length = 1, c = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2, c = b0 & 0x1F, minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3, c = b0 & 0x0F, minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4, c = b0 & 0x07, minimum = 0x10000;
    } else {
      return std::nullopt;
    }
    // Subtracting cannot wrap, since i is below the size here.
    if (bytes.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char b = static_cast<unsigned char>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      c = (c << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid UTF-8.
    if (c < minimum || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return std::nullopt;
    if (c >= 0x10000) {
      // The 20 bits left after the subtraction are split in two halves of ten: U+1F600 leaves
      // 0xF600, giving D83D and DE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += length;
  }
  return out;
}

// Does not check `c`: the caller has to keep out surrogates and values past U+10FFFF.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate at the very end, or one without a low surrogate behind it, falls through to
    // the replacement below.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      // The low half is used up together with the high one.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

namespace {
constexpr std::size_t kMaxHexTextUnits = 20000;
}  // namespace

std::string utf16_to_hex(const char16_t* units, std::size_t count) {
  if (units == nullptr || count == 0) return {};
  // One unit more than the maximum is looked at, so that a terminator at index 20000 is still
  // found; nothing past `count` is read.
  const std::size_t limit = count < kMaxHexTextUnits + 1 ? count : kMaxHexTextUnits + 1;
  std::size_t terminator = limit;
  for (std::size_t i = 0; i < limit; ++i) {
    if (units[i] == 0) {
      terminator = i;
      break;
    }
  }
  // `terminator` still equal to `limit` means that no zero unit was found.
  if (terminator == 0 || terminator == limit || terminator > kMaxHexTextUnits) return {};

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(terminator * 4, '0');
  for (std::size_t i = 0; i < terminator; ++i) {
    const unsigned unit = units[i];
    // The highest four bits come first, so 0x20AC becomes "20ac" and the letter A becomes "0041".
    hex[4 * i] = kDigits[(unit >> 12) & 0xF];
    hex[4 * i + 1] = kDigits[(unit >> 8) & 0xF];
    hex[4 * i + 2] = kDigits[(unit >> 4) & 0xF];
    hex[4 * i + 3] = kDigits[unit & 0xF];
  }
  return hex;
}

}  // namespace velmora::text
