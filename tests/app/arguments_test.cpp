#include <gtest/gtest.h>

#include "app/arguments.h"

namespace {

using namespace velmora;
using lib::ArgKind;
using lib::ParamSpec;
using nlohmann::json;

struct Case {
  const char* name;
  ParamSpec param;
  const char* arguments;  // the whole argument object
  bool accepted;
  const char* error_part = "";  // part of the argument error
};

class ArgumentReading : public ::testing::TestWithParam<Case> {};

TEST_P(ArgumentReading, AcceptsExactlyTheFormsOfItsType) {
  const Case& entry = GetParam();
  std::uint64_t opened = 0;
  auto value = lib::read_argument(json::parse(entry.arguments), entry.param, "some_command",
                                  [&opened](std::uint64_t id) {
                                    opened = id;
                                    return shell::ChannelSender();
                                  });
  EXPECT_EQ(value.has_value(), entry.accepted) << (value.has_value() ? "accepted" : value.error().message);
  if (!value.has_value()) {
    EXPECT_NE(value.error().message.find("invalid args `" + std::string(entry.param.key) + "` for command `some_command`"),
              std::string::npos)
        << value.error().message;
    EXPECT_NE(value.error().message.find(entry.error_part), std::string::npos) << value.error().message;
  }
  if (entry.param.kind == ArgKind::channel && entry.accepted) EXPECT_EQ(opened, 9u);
}

constexpr ParamSpec count{"id", ArgKind::count, false, {}};
constexpr ParamSpec integer{"startMs", ArgKind::integer, false, {}};
constexpr ParamSpec small{"days", ArgKind::small_count, true, {}};
constexpr ParamSpec text{"traceId", ArgKind::text, false, {}};
constexpr ParamSpec optional_text{"traceId", ArgKind::text, true, {}};
constexpr ParamSpec flag{"active", ArgKind::boolean, false, {}};
constexpr ParamSpec texts{"ids", ArgKind::list_of_text, false, {}};
constexpr ParamSpec bytes{"bytes", ArgKind::bytes, false, {}};
constexpr ParamSpec anything{"patch", ArgKind::any_json, false, {}};
constexpr ParamSpec mode{"mode", ArgKind::enumeration, false, "AssistantMode"};
constexpr ParamSpec record{"query", ArgKind::record, false, "HistoryQuery"};
constexpr ParamSpec records{"items", ArgKind::list_of_record, false, "HotWordUpload"};
constexpr ParamSpec channel{"onEvent", ArgKind::channel, false, {}};

INSTANTIATE_TEST_SUITE_P(
    Kinds, ArgumentReading,
    ::testing::Values(
        Case{"count 3", count, R"({"id":3})", true},
        Case{"count refuses 3.0", count, R"({"id":3.0})", false, "got 3.0"},
        Case{"count refuses 1e3", count, R"({"id":1e3})", false},
        Case{"count refuses -1", count, R"({"id":-1})", false},
        Case{"count refuses the string 3", count, R"({"id":"3"})", false},
        Case{"count takes 2^64-1", count, R"({"id":18446744073709551615})", true},
        Case{"count missing", count, R"({})", false, "missing required key id"},
        Case{"count null", count, R"({"id":null})", false, "null"},
        Case{"integer -5", integer, R"({"startMs":-5})", true},
        Case{"integer takes 2^63-1", integer, R"({"startMs":9223372036854775807})", true},
        Case{"integer refuses 2^63", integer, R"({"startMs":9223372036854775808})", false},
        Case{"integer refuses 1.5", integer, R"({"startMs":1.5})", false},
        Case{"small count 65535", small, R"({"days":65535})", true},
        Case{"small count refuses 65536", small, R"({"days":65536})", false},
        Case{"small count refuses -1", small, R"({"days":-1})", false},
        Case{"optional small count null", small, R"({"days":null})", true},
        Case{"optional small count absent", small, R"({})", true},
        Case{"text", text, R"({"traceId":"t"})", true},
        Case{"text refuses a number", text, R"({"traceId":1})", false, "expected a string"},
        Case{"optional text null", optional_text, R"({"traceId":null})", true},
        Case{"optional text refuses a number", optional_text, R"({"traceId":1})", false},
        Case{"boolean", flag, R"({"active":false})", true},
        Case{"boolean refuses 0", flag, R"({"active":0})", false},
        Case{"list of text", texts, R"({"ids":["a","b"]})", true},
        Case{"list of text refuses a number inside", texts, R"({"ids":["a",2]})", false},
        Case{"list of text refuses a string", texts, R"({"ids":"a"})", false},
        Case{"bytes", bytes, R"({"bytes":[0,255,7]})", true},
        Case{"bytes refuses 256", bytes, R"({"bytes":[0,256]})", false},
        Case{"bytes refuses 1.0", bytes, R"({"bytes":[1.0]})", false},
        Case{"any JSON takes null", anything, R"({"patch":null})", true},
        Case{"any JSON needs its key", anything, R"({})", false, "missing required key patch"},
        Case{"enumeration by its name", mode, R"({"mode":"translate"})", true},
        Case{"enumeration refuses another case", mode, R"({"mode":"Dictate"})", false, "dictate, translate, ask"},
        Case{"enumeration in its tagged form", mode, R"({"mode":{"translate":null}})", true},
        Case{"enumeration tag with a value", mode, R"({"mode":{"translate":1}})", false, "dictate, translate, ask"},
        Case{"enumeration with two tags", mode, R"({"mode":{"translate":null,"ask":null}})", false},
        Case{"enumeration tag unknown", mode, R"({"mode":{"Ask":null}})", false},
        Case{"record as an object", record, R"({"query":{"limit":1}})", true},
        Case{"record as an array", record, R"({"query":[null,"word",null,null,null]})", true},
        Case{"record refused by its reader", record, R"({"query":[null,"word"]})", false, "HistoryQuery"},
        Case{"record refuses a string", record, R"({"query":"x"})", false},
        Case{"list of records", records, R"({"items":[{"word":"a"},[1]]})", true},
        Case{"list of records refuses a number inside", records, R"({"items":[{"word":"a"},1]})", false},
        Case{"channel", channel, R"({"onEvent":{"__velmoraChannel":9}})", true},
        Case{"channel refuses a bare id", channel, R"({"onEvent":9})", false}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name = info.param.name;
      for (char& character : name) {
        if (!std::isalnum(static_cast<unsigned char>(character))) character = '_';
      }
      return name;
    });

TEST(ArgumentValues, CarryTheReadValueInItsOwnType) {
  const auto no_channel = [](std::uint64_t) { return shell::ChannelSender(); };
  EXPECT_EQ(std::get<std::uint64_t>(lib::read_argument(json::parse(R"({"id":3})"), count, "c", no_channel).value()), 3u);
  EXPECT_EQ(std::get<std::int64_t>(lib::read_argument(json::parse(R"({"startMs":-5})"), integer, "c", no_channel).value()),
            -5);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      lib::read_argument(json::parse(R"({"days":null})"), small, "c", no_channel).value()));
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(
                lib::read_argument(json::parse(R"({"bytes":[0,255]})"), bytes, "c", no_channel).value()),
            (std::vector<std::uint8_t>{0, 255}));
  EXPECT_TRUE(std::get<json>(lib::read_argument(json::parse(R"({"patch":null})"), anything, "c", no_channel).value())
                  .is_null());
}

}  // namespace
