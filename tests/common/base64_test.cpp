#include "common/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::base64 {
namespace {

constexpr Form kUnpaddedFileNameForm{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789~_",
                                     Padding::omitted};

struct SpellingCase {
  std::string bytes;
  std::string padded;
  std::string unpadded_file_name;
};

// RFC 4648's test vectors, and bytes that reach the two last characters.
TEST(Base64, EncodesAndReadsBack_EveryRemainderInBothForms) {
  const SpellingCase cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+", "~__~"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
  };
  for (const SpellingCase& c : cases) {
    SCOPED_TRACE(c.padded);
    EXPECT_EQ(encode(c.bytes), c.padded);
    EXPECT_EQ(decode(c.padded), c.bytes);
    EXPECT_EQ(encode(c.bytes, kUnpaddedFileNameForm), c.unpadded_file_name);
    EXPECT_EQ(decode(c.unpadded_file_name, kUnpaddedFileNameForm), c.bytes);
  }
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
  EXPECT_EQ(decode(encode(all_bytes)), all_bytes);
  EXPECT_EQ(decode(encode(all_bytes, kUnpaddedFileNameForm), kUnpaddedFileNameForm), all_bytes);
}

struct RefusedCase {
  const char* name;
  std::string text;
  Form form;
};

TEST(Base64, StrictReading_RefusesEveryOtherSpelling) {
  const RefusedCase cases[] = {
      {"padded form, length not a multiple of four", "Zm8", standard_form},
      {"padded form, lone character", "Z===", standard_form},
      {"three padding characters", "Zg===", standard_form},
      {"padding inside the text", "Zg==Zm9v", standard_form},
      {"padding in the middle of a group", "Z=g=", standard_form},
      {"character outside the alphabet", "Zm9*", standard_form},
      {"white space", "Zm9v Zm9v", standard_form},
      {"line break at the end", "Zm9v\n", standard_form},
      {"the other alphabet's characters", "~__~", standard_form},
      {"bits after the last byte (one padding)", "Zm9=", standard_form},
      {"bits after the last byte (two padding)", "Zh==", standard_form},
      {"unpadded form given padding", "Zg==", kUnpaddedFileNameForm},
      {"unpadded form, lone last character", "Zm9vY", kUnpaddedFileNameForm},
      {"unpadded form, bits after the last byte", "Zh", kUnpaddedFileNameForm},
      {"unpadded form, the standard alphabet's characters", "+//+", kUnpaddedFileNameForm},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.text, c.form), std::nullopt);
  }
}

TEST(Base64, LenientReading_SkipsNoise_EndsAtPadding_DropsLeftOverBits) {
  EXPECT_EQ(decode_lenient("Zm9v\r\nYmFy"), "foobar");
  EXPECT_EQ(decode_lenient(" Zm*9v!Yg"), "foob") << "noise skipped, padding optional";
  EXPECT_EQ(decode_lenient("Zg==Zm9v"), "f") << "nothing after the first =";
  EXPECT_EQ(decode_lenient("Zm9vY"), "foo") << "a lone last character makes no byte";
  EXPECT_EQ(decode_lenient("~__~", kUnpaddedFileNameForm.alphabet), "\xfb\xff\xfe");
  EXPECT_EQ(decode_lenient(""), "");
}

}  // namespace
}  // namespace velmora::base64
