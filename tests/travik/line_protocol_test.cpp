/*
 * Pins how lenient the protocol's Base64 decoder is with damaged input and which characters its
 * trimming removes.
 */
#include "travik/line_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace travik {
namespace {

TEST(Base64Decode, NeverFails_SkipsNoise_StopsAtPadding) {
  EXPECT_EQ(base64_decode("eyJkIjpbXX0="), R"({"d":[]})");
  EXPECT_EQ(base64_decode("eyJkIjpbXX0"), R"({"d":[]})") << "padding is optional";
  EXPECT_EQ(base64_decode("ey Jk\tIj\r\npb XX0="), R"({"d":[]})") << "white space is skipped";
  EXPECT_EQ(base64_decode("ey*Jk!IjpbXX0="), R"({"d":[]})") << "characters outside the alphabet are skipped";
  EXPECT_EQ(base64_decode("QQ==QUJD"), "A") << "everything after the first = is ignored";
  EXPECT_EQ(base64_decode(""), "");
  // One character carries 6 bits, too few for a byte.
  EXPECT_EQ(base64_decode("Q"), "") << "left-over bits are dropped";
  // The values 63, 63, 59 and 61 join to 24 bits, giving three bytes above 0x7F.
  EXPECT_EQ(base64_decode("//79"), "\xff\xfe\xfd");
}

TEST(TrimWhitespace, TrimsBlanksAndLineEndsOnly) {
  EXPECT_EQ(trim_whitespace("  capture_on\r"), "capture_on");
  EXPECT_EQ(trim_whitespace("\t\r\n "), "");
  // Vertical tab and form feed stay.
  EXPECT_EQ(trim_whitespace("\vx\f"), "\vx\f");
}

}  // namespace
}  // namespace travik
