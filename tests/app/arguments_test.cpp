/*
 * Checks which JSON forms a command argument may take for each type it can be read as, and how a
 * refusal is worded. A reader built by `as` parses a whole argument object and reads one key as
 * one type, keeping only success or the error. The table pairs such readers with argument texts,
 * and a single parameterised test runs the rows. Since that test drops the values, the last test
 * reads several arguments from one object and compares what comes out.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/json/arguments.h"
#include "app/arguments.h"
#include "records/payload_enums.h"
#include "history_store/history_query_json.h"

namespace {

using namespace velmora;
using velmora::json::ArgumentObject;

// Reads the argument `key` of a whole argument object as the type a row names.
using Reader = std::function<Result<void>(std::string_view arguments)>;

// Hides T behind one function type, so that readers of different types can stand in the same
// table.
template <class T>
Reader as(std::string_view key) {
  // The key is captured as a view, not a copy, so its text must outlive the reader. The callers
  // below pass string literals, which do.
  return [key](std::string_view arguments) -> Result<void> {
    // The key is handed to the parse too, so a text that is no object at all is still reported
    // under it: `["t"]` must give an error that begins with invalid args `traceId`.
    auto object = ArgumentObject::parse(arguments, "some_command", key);
    if (!object.has_value()) return object.error();
    // The value itself is dropped here; only whether the read succeeded reaches the test.
    auto read = object.value().read<T>(key);
    if (!read.has_value()) return read.error();
    return {};
  };
}

struct Case {
  const char* name;
  Reader read;
  // Must repeat the key bound into `read`, because the expected error text is built from it. A
  // mismatch fails the refused rows but goes unnoticed in the accepted ones.
  const char* key;
  const char* arguments;  // the whole argument object
  bool accepted;
  const char* error_part = "";  // part of the argument error
};

class ArgumentReading : public ::testing::TestWithParam<Case> {};

TEST_P(ArgumentReading, AcceptsExactlyTheFormsOfItsType) {
  const Case& entry = GetParam();
  auto value = entry.read(entry.arguments);
  EXPECT_EQ(value.has_value(), entry.accepted) << (value.has_value() ? "accepted" : value.error().message);
  if (!value.has_value()) {
    // rfind with position 0 can match only at the start, so this is a prefix test. For the key id
    // the message must begin with: invalid args `id` for command `some_command`, then a colon and
    // a space.
    EXPECT_EQ(value.error().message.rfind("invalid args `" + std::string(entry.key) + "` for command `some_command`: ", 0),
              0u)
        << value.error().message;
    // A row without an error_part passes here with any message, since an empty text is found at 0;
    // the prefix above is still checked.
    EXPECT_NE(value.error().message.find(entry.error_part), std::string::npos) << value.error().message;
  }
}

// A number must be written as an integer: 3.0 and 1e3 are refused although their values are whole.
// The range is that of the type, here up to 18446744073709551615.
const Reader count = as<std::uint64_t>("id");
const Reader integer = as<std::int64_t>("startMs");
// Being optional lets null and a missing key through, both of which `count` refuses. A value that
// is present must still fit 16 bits: 65535 passes, 65536 and -1 do not.
const Reader small = as<std::optional<std::uint16_t>>("days");
const Reader text = as<std::string>("traceId");
const Reader optional_text = as<std::optional<std::string>>("traceId");
const Reader flag = as<bool>("active");
const Reader texts = as<std::vector<std::string>>("ids");
// The range applies to each element, so one 256 refuses the whole list.
const Reader bytes = as<std::vector<std::uint8_t>>("bytes");
// Null is a value like any other here, but the key must be present, unlike with an optional type.
const Reader anything = as<json::RawJson>("patch");
// Takes the exact lower-case name, or an object with that name as its single tag and null as the
// value.
const Reader mode = as<records::AssistantMode>("mode");
// A record may also come as an array of its fields by position. Five entries pass, while two are
// refused for their length.
const Reader record = as<history_store::HistoryQuery>("query");
// The literal in the type is the record name that errors show. Elements may be objects or arrays
// of any content seen in the rows, even [1], but a bare number is refused.
const Reader records = as<std::vector<app::NotBuiltRecord<"HotWordUpload">>>("items");
// The object must hold the channel key and nothing else; an extra x beside it is refused.
const Reader channel = as<app::ChannelReference>("onEvent");

INSTANTIATE_TEST_SUITE_P(
    Kinds, ArgumentReading,
    ::testing::Values(
        Case{"count 3", count, "id", R"({"id":3})", true},
        Case{"count refuses 3.0", count, "id", R"({"id":3.0})", false, "floating point `3.0`"},
        Case{"count refuses 1e3", count, "id", R"({"id":1e3})", false},
        Case{"count refuses -1", count, "id", R"({"id":-1})", false},
        Case{"count refuses the string 3", count, "id", R"({"id":"3"})", false},
        Case{"count takes 2^64-1", count, "id", R"({"id":18446744073709551615})", true},
        Case{"count missing", count, "id", R"({})", false, "missing required key id"},
        Case{"count null", count, "id", R"({"id":null})", false, "null"},
        Case{"count given twice", count, "id", R"({"id":3,"id":3})", false, "duplicate field `id`"},
        Case{"integer -5", integer, "startMs", R"({"startMs":-5})", true},
        Case{"integer takes 2^63-1", integer, "startMs", R"({"startMs":9223372036854775807})", true},
        Case{"integer refuses 2^63", integer, "startMs", R"({"startMs":9223372036854775808})", false},
        Case{"integer refuses 1.5", integer, "startMs", R"({"startMs":1.5})", false},
        Case{"small count 65535", small, "days", R"({"days":65535})", true},
        Case{"small count refuses 65536", small, "days", R"({"days":65536})", false},
        Case{"small count refuses -1", small, "days", R"({"days":-1})", false},
        Case{"optional small count null", small, "days", R"({"days":null})", true},
        Case{"optional small count absent", small, "days", R"({})", true},
        Case{"text", text, "traceId", R"({"traceId":"t"})", true},
        Case{"text refuses a number", text, "traceId", R"({"traceId":1})", false, "expected a string"},
        Case{"optional text null", optional_text, "traceId", R"({"traceId":null})", true},
        Case{"optional text refuses a number", optional_text, "traceId", R"({"traceId":1})", false},
        Case{"boolean", flag, "active", R"({"active":false})", true},
        Case{"boolean refuses 0", flag, "active", R"({"active":0})", false},
        Case{"list of text", texts, "ids", R"({"ids":["a","b"]})", true},
        Case{"list of text refuses a number inside", texts, "ids", R"({"ids":["a",2]})", false},
        Case{"list of text refuses a string", texts, "ids", R"({"ids":"a"})", false},
        Case{"bytes", bytes, "bytes", R"({"bytes":[0,255,7]})", true},
        Case{"bytes refuses 256", bytes, "bytes", R"({"bytes":[0,256]})", false},
        Case{"bytes refuses 1.0", bytes, "bytes", R"({"bytes":[1.0]})", false},
        Case{"any JSON takes null", anything, "patch", R"({"patch":null})", true},
        Case{"any JSON needs its key", anything, "patch", R"({})", false, "missing required key patch"},
        Case{"enumeration by its name", mode, "mode", R"({"mode":"translate"})", true},
        Case{"enumeration refuses another case", mode, "mode", R"({"mode":"Dictate"})", false,
             "`dictate`, `translate`, `ask`"},
        Case{"enumeration in its tagged form", mode, "mode", R"({"mode":{"translate":null}})", true},
        Case{"enumeration tag with a value", mode, "mode", R"({"mode":{"translate":1}})", false},
        Case{"enumeration with two tags", mode, "mode", R"({"mode":{"translate":null,"ask":null}})", false},
        Case{"enumeration tag unknown", mode, "mode", R"({"mode":{"Ask":null}})", false, "`dictate`, `translate`, `ask`"},
        Case{"record as an object", record, "query", R"({"query":{"limit":1}})", true},
        Case{"record as an array", record, "query", R"({"query":[null,"word",null,null,null]})", true},
        Case{"record refused by its reader", record, "query", R"({"query":[null,"word"]})", false,
             "invalid length 2, expected struct HistoryQuery"},
        Case{"record refuses a string", record, "query", R"({"query":"x"})", false, "expected struct HistoryQuery"},
        Case{"record names the field at fault", record, "query", R"({"query":{"startMs":"1"}})", false,
             "in field `startMs` of struct HistoryQuery"},
        Case{"list of records not built yet", records, "items", R"({"items":[{"word":"a"},[1]]})", true},
        Case{"list of records refuses a number inside", records, "items", R"({"items":[{"word":"a"},1]})", false,
             "expected struct HotWordUpload"},
        Case{"channel", channel, "onEvent", R"({"onEvent":{"__velmoraChannel":9}})", true},
        Case{"channel refuses a bare id", channel, "onEvent", R"({"onEvent":9})", false, "expected a channel"},
        Case{"channel refuses another key", channel, "onEvent", R"({"onEvent":{"__velmoraChannel":9,"x":1}})", false},
        Case{"arguments that are no object", text, "traceId", R"(["t"])", false, "the arguments are not a JSON object"}),
    [](const ::testing::TestParamInfo<Case>& info) {
      // Googletest wants parameter names made of letters, digits and underscores, and unique
      // within the suite. "count refuses 3.0" becomes count_refuses_3_0, so two row names must
      // differ in more than punctuation.
      std::string name = info.param.name;
      for (char& character : name) {
        // The cast is needed because isalnum is undefined for a negative char.
        if (!std::isalnum(static_cast<unsigned char>(character))) character = '_';
      }
      return name;
    });

TEST(ArgumentValues, CarryTheReadValueInItsOwnType) {
  // The key given to the parse does not limit what can be read afterwards: the other five are read
  // from the same object.
  auto object = ArgumentObject::parse(
      R"({"id":3,"startMs":-5,"days":null,"bytes":[0,255],"patch":null,"onEvent":{"__velmoraChannel":9}})", "c", "id");
  ASSERT_TRUE(object.has_value());
  auto& arguments = object.value();
  EXPECT_EQ(arguments.read<std::uint64_t>("id").value(), 3u);
  EXPECT_EQ(arguments.read<std::int64_t>("startMs").value(), -5);
  // The first value() shows that the read succeeded, the has_value() after it that the optional
  // inside is empty.
  EXPECT_FALSE(arguments.read<std::optional<std::uint16_t>>("days").value().has_value());
  EXPECT_EQ(arguments.read<std::vector<std::uint8_t>>("bytes").value(), (std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(arguments.read<json::RawJson>("patch").value().text, "null");
  EXPECT_EQ(arguments.read<app::ChannelReference>("onEvent").value().id, 9u);
}

}  // namespace
