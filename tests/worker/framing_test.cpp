// Standard-input framing: the length line and the payload, with the exit
// code each malformed input ends in.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/framing.h"

namespace mirelle {
namespace {

// Serves the input in reads of at most chunk bytes and counts what was taken.
struct Input {
  std::string bytes;
  std::size_t chunk = 1 << 20;
  std::size_t position = 0;

  ReadBytes reader() {
    return [this](char* buffer, std::size_t capacity) {
      const std::size_t n = std::min({capacity, chunk, bytes.size() - position});
      bytes.copy(buffer, n, position);
      position += n;
      return n;
    };
  }
};

struct Case {
  const char* name;
  std::string input;
  FramingStatus status;
  std::string payload;
};

TEST(Framing, LengthLineAndPayload) {
  const std::vector<Case> cases = {
      {"short word", "5\nhello", FramingStatus::ok, "hello"},
      {"leading zeros, ten digits", "0000000005\nhello", FramingStatus::ok, "hello"},
      {"eleven digits", "00000000005\nhello", FramingStatus::bad_length, ""},
      {"letter in the length", "5a\nhello", FramingStatus::bad_length, ""},
      {"carriage return is not a digit", "5\r\nhello", FramingStatus::bad_length, ""},
      {"zero", "0\n", FramingStatus::bad_length, ""},
      {"above the limit", "2147483648\n", FramingStatus::bad_length, ""},
      {"largest ten-digit value", "9999999999\n", FramingStatus::bad_length, ""},
      {"limit with a short payload", "2147483647\nabc", FramingStatus::short_payload, ""},
      {"fewer bytes than announced", "6\nhello", FramingStatus::short_payload, ""},
      {"length without line feed, then end", "5", FramingStatus::short_payload, ""},
      {"empty input", "", FramingStatus::empty_length, ""},
      {"lone line feed", "\n", FramingStatus::empty_length, ""},
      {"invalid UTF-8 passes the framing", "3\n\xC3\x28\x41", FramingStatus::ok, "\xC3\x28\x41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Input input{c.input};
    const FramedPayload framed = read_framed_payload(input.reader());
    EXPECT_EQ(framed.status, c.status);
    EXPECT_EQ(framed.payload, c.payload);
  }
}

TEST(Framing, ReadsNothingAfterThePayload) {
  Input input{"3\nabcTRAILING"};
  const FramedPayload framed = read_framed_payload(input.reader());
  EXPECT_EQ(framed.payload, "abc");
  EXPECT_EQ(input.position, 5u);
}

TEST(Framing, PayloadArrivingInChunksIsJoined) {
  std::string text(200000, 'x');
  text[123456] = 'y';
  Input input{std::to_string(text.size()) + "\n" + text, 777};
  const FramedPayload framed = read_framed_payload(input.reader());
  ASSERT_EQ(framed.status, FramingStatus::ok);
  EXPECT_EQ(framed.payload, text);
}

TEST(WindowArgument, LeadingDigitsCount) {
  EXPECT_EQ(parse_leading_decimal(u"123"), 123u);
  EXPECT_EQ(parse_leading_decimal(u"123abc"), 123u);
  EXPECT_EQ(parse_leading_decimal(u"0"), 0u);
  EXPECT_EQ(parse_leading_decimal(u"18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_leading_decimal(u"18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_leading_decimal(u"abc"), std::nullopt);
  EXPECT_EQ(parse_leading_decimal(u""), std::nullopt);
  EXPECT_EQ(parse_leading_decimal(u"-5"), std::nullopt) << "no wrap-around of a negative number";
}

}  // namespace
}  // namespace mirelle
