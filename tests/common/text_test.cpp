// Validity and scalar counts of UTF-8 text, whose ASCII runs are taken eight
// bytes at a time: every kind of sequence at every offset around those steps
// must count as ICU's decoder counts it, one step at a time.

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <string>

#include "common/text.h"

namespace {

struct Reference {
  bool valid = true;
  std::size_t scalars = 0;
};

Reference decoded_one_by_one(const std::string& text) {
  Reference reference;
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t offset = 0; offset < length; ++reference.scalars) {
    UChar32 scalar = 0;
    U8_NEXT(data, offset, length, scalar);
    if (scalar < 0) reference.valid = false;
  }
  return reference;
}

TEST(Utf8Text, ValidityAndScalarCount_AtEveryOffsetAroundTheEightByteSteps) {
  const std::string sequences[] = {
      "\xC3\xA9",          // é
      "\xE4\xB8\xAD",      // 中
      "\xF0\x9F\x98\x80",  // an emoji, four bytes
      "\xFF",              // never valid
      "\xE4\xB8",          // cut short
      "\x80",              // a lone continuation byte
      "\xED\xA0\x80",      // a surrogate
  };
  for (const std::string& sequence : sequences) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string text = std::string(before, 'a') + sequence + std::string(after, 'Z');
        const Reference reference = decoded_one_by_one(text);
        EXPECT_EQ(velmora::text::is_valid_utf8(text), reference.valid) << before << "+" << after;
        EXPECT_EQ(velmora::text::count_scalars(text), reference.scalars) << before << "+" << after;
      }
    }
  }
  for (std::size_t length = 0; length <= 25; ++length) {
    const std::string ascii(length, 'q');
    EXPECT_TRUE(velmora::text::is_valid_utf8(ascii));
    EXPECT_EQ(velmora::text::count_scalars(ascii), length);
  }
}

}  // namespace
