/*
 * Checks base64 in both directions on the same rows, and that the strict decoder refuses text the
 * encoder would not write.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, EncodesAndDecodesEveryPaddingLength) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The last row gives its length, since its bytes include a nul.
  const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                        {std::string("\xff\x00\xfe", 3), "/wD+"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto decoded = base64_decode_strict(c.text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64, StrictDecoderRefusesEveryNonCanonicalText) {
  // "Zh==" sets a leftover bit that "Zg==" leaves zero; a lax decoder would read both as "f".
  for (const char* text : {"Zg", "Zg=", "Zm9", "Z===", "Zh==", "Zm9=", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm-v", "=Zm9"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64_decode_strict(text).has_value());
  }
}

}  // namespace
