// Records from parsed values follow the text rules wherever a parsed value
// can show the fault; command arguments name the key and the command.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json/value.h"
#include "tests/json/sample_record.h"

namespace {

using nlohmann::json;
using sample::Sample;
using velmora::json::from_value;

// Both readers get the same text, one directly and one through json::parse, so equal records show
// that neither path loses anything. The numbers are the largest u64 and the smallest i64, which a
// detour through double would round.
TEST(Value, ReadsLikeText) {
  const char* text = R"({"id":"a","note":null,"u64":18446744073709551615,"i64":-9223372036854775808,)"
                     R"("tags":["x"],"labels":{"b":"1"},"inner":["in"],"color":{"green":null},"extra":[1,{"a":2}]})";
  Result<Sample> from_text = velmora::json::from_text<Sample>(text);
  Result<Sample> parsed = from_value<Sample>(json::parse(text));
  ASSERT_TRUE(from_text.has_value()) << from_text.error().message;
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(parsed.value(), from_text.value());
}

// The parsed value remembers how a number was stored, so 3.0 is refused for u32 although it is
// whole. The integers sit just outside their ranges: -1 and 65536 for u16 (0 to 65535), 2147483648
// for i32 (maximum 2147483647).
TEST(Value, ParsedNumbersKeepTheirKind) {
  EXPECT_EQ(from_value<Sample>(json{{"id", "a"}, {"u32", 3.0}}).error().message,
            "invalid type: floating point `3.0`, expected u32");
  EXPECT_EQ(from_value<Sample>(json{{"id", "a"}, {"u16", -1}}).error().message,
            "invalid value: integer `-1`, expected u16");
  EXPECT_EQ(from_value<Sample>(json{{"id", "a"}, {"u16", 65536}}).error().message,
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(from_value<Sample>(json{{"id", "a"}, {"i32", 2147483648u}}).error().message,
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(from_value<Sample>(json("a")).error().message, "invalid type: string \"a\", expected struct Sample");
  // An array gets a length error where a string gets a type error: a struct may also be read from
  // its elements in sequence, here 16.
  EXPECT_EQ(from_value<Sample>(json::array()).error().message,
            "invalid length 0, expected struct Sample with 16 elements");
}

TEST(Value, TakenOverValueMovesItsTexts) {
  json value = {{"id", std::string(100, 'x')}};
  Result<Sample> read = from_value<Sample>(std::move(value));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read.value().id.size(), 100u);
}

TEST(Value, DeepNestingIsRefused) {
  json deep = json::array();
  // Each pass wraps the value in one more array, so the loop ends with 201 nested arrays. The
  // value is built in memory, so the limit has to come from from_value and not from a text parser.
  for (int i = 0; i < 200; ++i) deep = json::array({deep});
  EXPECT_EQ(from_value<Sample>(json{{"id", "a"}, {"other", deep}}).error().message, "recursion limit exceeded");
}

TEST(Value, ValueFormKeepsDeclarationOrder) {
  Sample value;
  value.id = "a";
  value.note = "n";
  // ordered_json keeps insertion order, where plain json sorts its keys; the dump can therefore
  // match to_text byte for byte.
  const nlohmann::ordered_json form = velmora::json::to_value(value);
  ASSERT_TRUE(form.is_object());
  EXPECT_EQ(form.begin().key(), "id");
  EXPECT_EQ(std::next(form.begin()).key(), "note");
  EXPECT_EQ(form.dump(), velmora::json::to_text(value));
}

TEST(Value, TokensBuildTheSameValue) {
  // One sample of each JSON kind, with an empty object inside an array and an integer above the
  // i64 range, goes into tokens and back.
  const json value = json::parse(R"({"a":[1,-2,3.5,"s",null,true,{"b":{}}],"c":18446744073709551615})");
  velmora::json::TokenBuffer buffer;
  velmora::json::tokens_from_value(value, buffer);
  EXPECT_EQ(velmora::json::value_from_tokens(buffer), value);
}

}  // namespace
