/*
 * Checks how the arguments of a command, given as one JSON object, are read by key into typed
 * values. Parsing only settles that the text is an object; faults inside an argument, repeated
 * keys included, surface when read names the key and the type. Messages therefore carry the
 * command and the argument instead of a line and column.
 */
#include <gtest/gtest.h>

#include "common/json/arguments.h"
#include "sample_record.h"

namespace {

using sample::Lenient;
using sample::Sample;

using velmora::json::ArgumentObject;
using velmora::json::RawJson;

// EXPECT is used because the ASSERT macros need a function returning void.
ArgumentObject parsed(std::string_view text) {
  auto object = ArgumentObject::parse(text, "do_thing", "first");
  EXPECT_TRUE(object.has_value()) << object.error().message;
  return std::move(object).value();
}

// T cannot be deduced from the parameters, so each call names the type to read. An unexpected
// success yields "(read)", which matches no expected message.
template <class T>
std::string refusal(std::string_view text, std::string_view key) {
  Result<T> read = parsed(text).read<T>(key);
  EXPECT_FALSE(read.has_value()) << text;
  return read.has_value() ? std::string("(read)") : read.error().message;
}

TEST(ArgumentObject, RefusesWithTheCommandTheKeyAndTheReason) {
  const std::string prefix = "invalid args `input` for command `do_thing`: ";
  EXPECT_EQ(refusal<Sample>(R"({})", "input"), prefix + "missing required key input");
  EXPECT_EQ(refusal<Sample>(R"({"input":null})", "input"), prefix + "invalid type: null, expected struct Sample");
  // Parsing accepts the repeated argument; only reading it is refused.
  EXPECT_EQ(refusal<Sample>(R"({"input":{"id":"a"},"input":{"id":"b"}})", "input"),
            prefix + "duplicate field `input`");
  EXPECT_EQ(refusal<sample::Color>(R"({"input":"Red"})", "input"),
            prefix + "unknown variant `Red`, expected one of `red`, `green`, `blue`");
  // A whole value written with a fraction is still no integer, and 65536 is one past the u16
  // maximum of 65535.
  EXPECT_EQ(refusal<std::uint64_t>(R"({"input":3.0})", "input"),
            prefix + "invalid type: floating point `3.0`, expected u64");
  EXPECT_EQ(refusal<std::uint16_t>(R"({"input":65536})", "input"),
            prefix + "invalid value: integer `65536`, expected u16");
}

TEST(ArgumentObject, AWrongValueInsideARecordNamesTheRecordAndTheField) {
  const std::string prefix = "invalid args `input` for command `do_thing`: ";
  EXPECT_EQ(refusal<Sample>(R"({"input":{"id":5}})", "input"),
            prefix + "invalid type: integer `5`, expected a string in field `id` of struct Sample");
  // In the array form a position stands for a field: the fifth element is `u16`, and 70000 exceeds
  // 65535.
  EXPECT_EQ(refusal<Sample>(R"({"input":["a",null,null,true,70000]})", "input"),
            prefix + "invalid value: integer `70000`, expected u16 in field `u16` of struct Sample");
  // The innermost record names itself; its own missing field stays as the reader words it.
  EXPECT_EQ(refusal<Sample>(R"({"input":{"id":"a","inner":{"name":1}}})", "input"),
            prefix + "invalid type: integer `1`, expected a string in field `name` of struct Inner");
  EXPECT_EQ(refusal<Sample>(R"({"input":{"id":"a","id":"b"}})", "input"), prefix + "duplicate field `id`");
  EXPECT_EQ(refusal<Sample>(R"({"input":{}})", "input"), prefix + "missing field `id`");
}

TEST(ArgumentObject, DecidesEveryDuplicateByTheRuleOfItsOwnRecord) {
  // A later argument's duplicate is found as well as the first one's; a
  // record whose later members win keeps the last value.
  ArgumentObject object = parsed(R"({"a":{"name":"x","name":"y"},"b":{"id":"1","id":"2"},"c":{"id":"1","id":"2"}})");
  Result<Lenient> lenient = object.read<Lenient>("a");
  ASSERT_TRUE(lenient.has_value()) << lenient.error().message;
  EXPECT_EQ(lenient.value().name, "y");
  // A failed read leaves the object usable, so `c` can still be read after `b` was refused.
  EXPECT_EQ(object.read<Sample>("b").error().message,
            "invalid args `b` for command `do_thing`: duplicate field `id`");
  EXPECT_EQ(object.read<Sample>("c").error().message,
            "invalid args `c` for command `do_thing`: duplicate field `id`");
  // An argument no command reads may repeat keys and hold anything.
  EXPECT_TRUE(parsed(R"({"other":{"k":1,"k":[2]},"id":"x"})").read<std::string>("id").has_value());
}

TEST(ArgumentObject, OptionalAndAnyJsonArguments) {
  ArgumentObject object = parsed(R"({"none":null,"patch":null,"raw":{"b":[1,2],"a":"t"}})");
  // There are two layers here: the outer value() says the read succeeded, the inner has_value()
  // that nothing was given. Null and absence look the same to an optional type.
  EXPECT_FALSE(object.read<std::optional<std::string>>("none").value().has_value());
  EXPECT_FALSE(object.read<std::optional<std::string>>("absent").value().has_value());
  // Raw JSON keeps null as a text and keeps the member order, but an absent key is an error.
  EXPECT_EQ(object.read<RawJson>("patch").value().text, "null");
  EXPECT_EQ(object.read<RawJson>("raw").value().text, R"({"b":[1,2],"a":"t"})");
  EXPECT_EQ(object.read<RawJson>("absent").error().message,
            "invalid args `absent` for command `do_thing`: missing required key absent");
}

TEST(ArgumentObject, RefusesArgumentsThatAreNoObject_InTheNameOfTheFirstArgument) {
  // Besides other kinds of value, the list holds an object cut short and two objects in a row. No
  // argument can be blamed yet, so the message uses the name passed as the third parameter of
  // parse.
  for (const char* text : {"[]", "not json", "", "{\"a\":1", "5", "{} {}"}) {
    SCOPED_TRACE(text);
    auto object = ArgumentObject::parse(text, "do_thing", "first");
    ASSERT_FALSE(object.has_value());
    EXPECT_EQ(object.error().message, "invalid args `first` for command `do_thing`: the arguments are not a JSON object");
  }
}

}  // namespace
