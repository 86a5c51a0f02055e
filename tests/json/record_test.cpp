// The reading and writing rules every record shares, on a sample record with
// one field of each kind.

#include <gtest/gtest.h>

#include <string>

#include "common/json/record.h"
#include "tests/json/sample_record.h"

namespace {

using sample::Color;
using sample::Inner;
using sample::Sample;
using velmora::json::from_text;
using velmora::json::to_text;

// Success becomes "(read)", so a text that should fail but does not shows up as a plain mismatch.
std::string read_error(std::string_view text) {
  Result<Sample> read = from_text<Sample>(text);
  if (read.has_value()) return "(read)";
  return read.error().message;
}

TEST(Record, ObjectWithOnlyRequiredFieldTakesDefaults) {
  Result<Sample> read = from_text<Sample>(R"({"id":"x"})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  Sample expected;
  expected.id = "x";
  EXPECT_EQ(read.value(), expected);
  // The written form shows the three ways of treating an absent value: `comment` is written as
  // null, `note`, `inner`, `extra` and `secret` are left out, and `labels` is left out because it
  // is empty. The members follow the order of the field list.
  EXPECT_EQ(to_text(read.value()),
            R"({"id":"x","comment":null,"flag":true,"u16":0,"u32":0,"u64":0,"i32":0,"i64":0,)"
            R"("tags":["first"],"inners":[],"color":"red"})");
}

// Every field gets a value different from its default, so a field lost in writing or reading
// breaks the final comparison. The numbers sit at the edges of their types.
TEST(Record, EveryFieldRoundTrips) {
  Sample full;
  full.id = "id-1";
  full.note = "note";
  full.comment = "comment";
  full.flag = false;
  full.u16 = 65535;
  full.u32 = 4294967295u;
  full.u64 = 18446744073709551615ull;
  // 2147483648 does not fit a 32-bit int, so the minimum is built by subtraction; the 64-bit line
  // does the same because its positive counterpart fits no signed type.
  full.i32 = -2147483647 - 1;
  full.i64 = -9223372036854775807ll - 1;
  // An empty list has to be written out as well: if it were omitted, reading would bring back the
  // default {"first"}.
  full.tags = {};
  full.labels = {{"b", "2"}, {"a", "1"}};
  full.inner = Inner{"in", 9};
  full.inners = {Inner{"x", 1}, Inner{"y", 2}};
  full.color = Color::blue;
  full.extra = velmora::json::RawJson{R"({"k":[1,2.50,null,"s"]})"};
  full.secret = "s3cret";
  const std::string text = to_text(full);
  // The map sorts its keys, so `a` is written before `b` although it was inserted second.
  EXPECT_NE(text.find(R"("labels":{"a":"1","b":"2"})"), std::string::npos) << text;
  Result<Sample> back = from_text<Sample>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back.value(), full);
}

TEST(Record, ReadListReplacesItsDefault) {
  Result<Sample> read = from_text<Sample>(R"({"id":"x","tags":["a","b"]})");
  ASSERT_TRUE(read.has_value());
  // The default "first" must be gone: a list that is present replaces the default and is not
  // appended to it.
  EXPECT_EQ(read.value().tags, (std::vector<std::string>{"a", "b"}));
  read = from_text<Sample>(R"({"id":"x","tags":[]})");
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read.value().tags.empty());
}

TEST(Record, NullGivesNoValueOnlyForOptionalFields) {
  Result<Sample> read = from_text<Sample>(R"({"id":"x","note":null,"inner":null,"extra":null})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_FALSE(read.value().note.has_value());
  EXPECT_FALSE(read.value().extra.has_value());
  // A default covers absence only, so null for `flag` is a type fault. The column is that of the
  // last character of the offending value: null fills columns 18 to 21.
  EXPECT_EQ(read_error(R"({"id":"x","flag":null})"), "invalid type: null, expected a boolean at line 1 column 21");
  EXPECT_EQ(read_error(R"({"id":null})"), "invalid type: null, expected a string at line 1 column 10");
}

// The name also becomes part of the test's name, where GoogleTest allows only letters, digits and
// underscores and demands that it be unique.
struct FailureCase {
  const char* name;
  const char* text;
  const char* message;
};

class RecordFailure : public ::testing::TestWithParam<FailureCase> {};

// Compares the whole message, so a change of wording or of position fails the case.
TEST_P(RecordFailure, NamesTheFault) { EXPECT_EQ(read_error(GetParam().text), GetParam().message); }

// Positions follow the token at fault. A wrong scalar or a repeated key is placed at its last
// character, a missing field at the closing brace, an enumeration object with too many or too few
// keys at its opening brace. For `u16_one_past` the digits 65536 fill columns 17 to 21, hence
// column 21. An array of the wrong length is placed at its closing bracket. Members the record
// does not know must still be well-formed JSON.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordFailure,
    ::testing::Values(
        FailureCase{"missing_required", R"({"note":"n"})", "missing field `id` at line 1 column 12"},
        FailureCase{"duplicate_top", R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
        FailureCase{"duplicate_deep",
                    "{\"id\":\"a\",\"inners\":[{\"name\":\"x\"},\n{\"name\":\"y\",\"level\":1,\"level\":2}]}",
                    "duplicate field `level` at line 2 column 29"},
        FailureCase{"fraction_for_integer", R"({"id":"a","u32":7.0})",
                    "invalid type: floating point `7.0`, expected u32 at line 1 column 19"},
        FailureCase{"exponent_for_integer", R"({"id":"a","u64":1e3})",
                    "invalid type: floating point `1e3`, expected u64 at line 1 column 19"},
        FailureCase{"u64_one_past", R"({"id":"a","u64":18446744073709551616})",
                    "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 36"},
        FailureCase{"u16_one_past", R"({"id":"a","u16":65536})",
                    "invalid value: integer `65536`, expected u16 at line 1 column 21"},
        FailureCase{"u16_negative", R"({"id":"a","u16":-1})",
                    "invalid value: integer `-1`, expected u16 at line 1 column 18"},
        FailureCase{"i32_below", R"({"id":"a","i32":-2147483649})",
                    "invalid value: integer `-2147483649`, expected i32 at line 1 column 27"},
        FailureCase{"i64_above", R"({"id":"a","i64":9223372036854775808})",
                    "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 35"},
        FailureCase{"i64_below", R"({"id":"a","i64":-9223372036854775809})",
                    "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 36"},
        FailureCase{"string_for_flag", R"({"id":"a","flag":"true"})",
                    "invalid type: string \"true\", expected a boolean at line 1 column 23"},
        FailureCase{"string_for_list", R"({"id":"a","tags":"first"})",
                    "invalid type: string \"first\", expected a sequence at line 1 column 24"},
        FailureCase{"null_list_element", R"({"id":"a","tags":["a",null]})",
                    "invalid type: null, expected a string at line 1 column 26"},
        FailureCase{"unknown_enum_name", R"({"id":"a","color":"Red"})",
                    "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 23"},
        FailureCase{"enum_object_two_keys", R"({"id":"a","color":{"red":null,"blue":null}})",
                    "invalid value: map, expected map with a single key at line 1 column 19"},
        FailureCase{"enum_object_empty", R"({"id":"a","color":{}})",
                    "invalid value: map, expected map with a single key at line 1 column 19"},
        FailureCase{"enum_object_value", R"({"id":"a","color":{"red":1}})",
                    "invalid type: integer `1`, expected unit variant at line 1 column 26"},
        FailureCase{"enum_number", R"({"id":"a","color":2})",
                    "invalid type: integer `2`, expected enum Color at line 1 column 19"},
        FailureCase{"string_for_record", R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        FailureCase{"null_for_record", "null", "invalid type: null, expected struct Sample at line 1 column 4"},
        FailureCase{"nested_missing", R"({"id":"a","inner":{}})", "missing field `name` at line 1 column 20"},
        FailureCase{"array_short", R"(["a"])",
                    "invalid length 1, expected struct Sample with 16 elements at line 1 column 5"},
        FailureCase{"array_empty", "[]", "invalid length 0, expected struct Sample with 16 elements at line 1 column 2"},
        FailureCase{"array_long",
                    R"(["a",null,null,true,0,0,0,0,0,[],{},null,[],"red",null,null,17])",
                    "invalid length 17, expected fewer elements in array at line 1 column 63"},
        FailureCase{"malformed_unknown_member", R"({"id":"a","other":[1,}])",
                    "syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal at line 1 column 22"},
        FailureCase{"later_member_not_looked_at", R"({"id":5,"u16":-1})",
                    "invalid type: integer `5`, expected a string at line 1 column 7"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(Record, UnknownMembersAreSkippedWhateverTheyHold) {
  // Keys match by exact case, so `Id` is an unknown member and its number causes no type fault.
  // The `id` nested inside `other` must not be taken for the record's own.
  Result<Sample> read = from_text<Sample>(
      R"({"Id":1,"other":{"deep":[1,{"x":null}],"id":"not mine"},"id":"a","more":[[]],"n":null})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read.value().id, "a");
}

TEST(Record, EnumerationReadsNameAndSingleKeyObject) {
  Result<Sample> read = from_text<Sample>(R"({"id":"a","color":"green"})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read.value().color, Color::green);
  // The object form takes exactly one key, the name, with null as its value; the failure cases
  // above cover other shapes.
  read = from_text<Sample>(R"({"id":"a","color":{"blue":null}})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read.value().color, Color::blue);
}

TEST(Record, ArrayFormFillsFieldsInOrderAndDefaultsTheRest) {
  // Five of sixteen elements are given: `id`, `note`, `comment`, `flag` and `u16`. The two nulls
  // leave their optional fields empty, and the fields past the fifth keep their defaults.
  Result<Sample> read = from_text<Sample>(R"(["a",null,null,false,7])");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  Sample expected;
  expected.id = "a";
  expected.flag = false;
  expected.u16 = 7;
  EXPECT_EQ(read.value(), expected);
  // Every field given: sixteen elements.
  read = from_text<Sample>(R"(["a","n","c",true,1,2,3,-4,-5,["t"],{"k":"v"},["i",4],[],{"green":null},{"x":1},"s"])");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // Nested values may use their own short forms: Inner is read from an array and the color from an
  // object with a single key.
  EXPECT_EQ(read.value().inner, (Inner{"i", 4}));
  EXPECT_EQ(read.value().extra->text, R"({"x":1})");
}

TEST(Record, MapMembersAndLenientRecordsTakeTheLaterValue) {
  // Keys of a map are data rather than fields, so a repeated one is no fault here, unlike a
  // repeated field of Sample.
  Result<Sample> read = from_text<Sample>(R"({"id":"a","labels":{"k":"1","k":"2"}})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read.value().labels.at("k"), "2");
  Result<sample::Lenient> lenient = from_text<sample::Lenient>(R"({"name":"a","name":"b"})");
  ASSERT_TRUE(lenient.has_value()) << lenient.error().message;
  EXPECT_EQ(lenient.value().name, "b");
}

TEST(Record, FieldNumbersFollowDeclarationOrder) {
  // Numbers start at 1, which leaves 0 to mean that no field has this key. The match is by exact
  // case, and 16 is the last field.
  EXPECT_EQ(sample::sample_field_number("id"), 1u);
  EXPECT_EQ(sample::sample_field_number("secret"), 16u);
  EXPECT_EQ(sample::sample_field_number("ID"), 0u);
}

// A codec that marks concealed values, and cannot recover "lost:" ones.
class MarkingCodec final : public velmora::json::SecretCodec {
 public:
  // The text "refuse" stands in for a codec that cannot conceal, so the failure path of writing
  // can be tested.
  Result<std::string> conceal(std::string_view plain) const override {
    if (plain == "refuse") return make_error(ErrorCode::unavailable, "no key");
    return "S:" + std::string(plain);
  }
  // There are three outcomes: nothing for a "lost:" text, the text without its two-character mark
  // for "S:", and any other text unchanged. Each call also logs the key it was given.
  std::optional<std::string> reveal(std::string_view stored, std::string_view key) const override {
    revealed_keys += std::string(key) + ";";
    if (stored.starts_with("lost:")) return std::nullopt;
    if (stored.starts_with("S:")) return std::string(stored.substr(2));
    return std::string(stored);
  }
  // Mutable because reveal is const yet has to record its calls.
  mutable std::string revealed_keys;
};

TEST(Record, SecretsAreConcealedOnlyWithACodec) {
  Sample value;
  value.id = "a";
  value.secret = "token";
  // Writing without a codec leaves the value in plain text and returns the text directly.
  EXPECT_NE(to_text(value).find(R"("secret":"token")"), std::string::npos);
  MarkingCodec codec;
  // With a codec the result can be an error, since concealing can fail.
  Result<std::string> stored = to_text(value, codec);
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored.value().find(R"("secret":"S:token")"), std::string::npos);
  Result<Sample> back = from_text<Sample>(stored.value(), &codec);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back.value().secret, "token");
  // The log holds exactly one entry: reveal ran once, for the concealed field and under its JSON
  // key, and not for `id`.
  EXPECT_EQ(codec.revealed_keys, "secret;");
  // A plain value is read as it is; one that cannot be recovered is absent.
  EXPECT_EQ(from_text<Sample>(R"({"id":"a","secret":"plain"})", &codec).value().secret, "plain");
  // An unrecoverable secret does not fail the read; the record arrives with that field empty.
  EXPECT_FALSE(from_text<Sample>(R"({"id":"a","secret":"lost:x"})", &codec).value().secret.has_value());
  // A single value that cannot be concealed fails the whole write, and the codec's own error is
  // passed on.
  value.secret = "refuse";
  Result<std::string> refused = to_text(value, codec);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "no key");
}

// In the last text `id` is missing as well, but that could only be settled at the closing brace,
// which never comes.
TEST(Record, FirstFaultInReadingOrderIsReported) {
  // The type fault comes before the syntax fault...
  EXPECT_EQ(read_error(R"({"id":1,"x":tru})"), "invalid type: integer `1`, expected a string at line 1 column 7");
  // ...and the syntax fault before a missing field.
  EXPECT_EQ(read_error(R"({"note":"n",)"),
            "syntax error while parsing object key - unexpected end of input; expected string literal at line 1 column 12");
}

}  // namespace
