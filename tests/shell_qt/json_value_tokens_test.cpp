// A page's arguments read from the value Qt's web channel parsed must be read
// as the same arguments in text would be: same tokens, same rules, same
// refusals. The texts here are written the way a page's JSON.stringify
// writes them, since that is what the channel parses.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/arguments.h"
#include "common/json/raw_json.h"
#include "common/json/tokenize.h"
#include "sample_record.h"
#include "shell/qt/json_value_tokens.h"

namespace {

using velmora::json::ArgumentObject;
using velmora::json::RawJson;
using velmora::json::Token;
using velmora::json::TokenBuffer;
using velmora::json::TokenKind;
using velmora::shell::qt::tokens_from_json_value;

// As the channel hands it over: the value within a parsed message.
QJsonValue channel_value(std::string_view text) {
  const std::string message = "[" + std::string(text) + "]";
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray(message.data(), qsizetype(message.size())), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
  return document.array().at(0);
}

std::string exact(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

std::string describe(const Token& token) {
  std::string out = std::to_string(int(token.kind)) + ":";
  switch (token.kind) {
    case TokenKind::boolean: return out + (token.number.boolean ? "true" : "false");
    case TokenKind::integer: return out + std::to_string(token.number.integer);
    case TokenKind::unsigned_integer: return out + std::to_string(token.number.unsigned_integer);
    // A floating number as written may differ in form ("1.5e-7", "1.5e-07"); its value may not.
    case TokenKind::floating: return out + exact(token.number.floating) + "/" + exact(std::stod(token.text));
    case TokenKind::big_integer: return out + exact(token.number.floating);
    default: return out + token.text;
  }
}

std::string describe(const TokenBuffer& buffer) {
  std::string out;
  for (const Token& token : buffer.tokens) out += describe(token) + " ";
  if (buffer.syntax_error.has_value()) out += "error";
  return out;
}

TEST(ChannelArguments, GiveTheTokensOfTheSameText) {
  // Members in key order: Qt's object keeps them so, and order within an object is no rule of ours.
  const char* const texts[] = {
      R"({})",
      R"({"fraction":1.5,"huge":-1.7976931348623157e+308,"large":1e+21,"n":3,"negative":-3,"small":1.5e-7,"zero":0})",
      R"({"beyondI64":9223372036854775808,"i64max":9223372036854775807,"i64min":-9223372036854775808})",
      R"({"almostDigits":999999999999999900000,"belowI64":-9223372036854777000,"u64max":18446744073709552000})",
      R"({"empty":"","escaped":"\u0000\u001f","text":"line\nbreak \"quoted\" \\ tab\t","unicode":"é中😀"})",
      R"({"flags":[true,false,null],"nested":{"empty":[],"list":[1,[2,[3,{}]]]}})",
      R"({"a":{"y":"x","z":true},"b":1})",
      R"([1,"two"])",
      R"("a bare text")",
      R"(null)",
  };
  for (const char* text : texts) {
    const TokenBuffer from_text = velmora::json::tokenize_text(text);
    ASSERT_FALSE(from_text.syntax_error.has_value()) << text;
    EXPECT_EQ(describe(tokens_from_json_value(channel_value(text))), describe(from_text)) << text;
  }
}

TEST(ChannelArguments, ReadsBigNumbersAsTheIntegersTheyAre) {
  // Beyond 64 signed bits Qt keeps a double; its integral value is still an integer.
  TokenBuffer tokens = tokens_from_json_value(channel_value(R"([9223372036854775808, 18446744073709552000, 1.5])"));
  ASSERT_EQ(tokens.tokens.size(), 5u);
  EXPECT_EQ(tokens.tokens[1].kind, TokenKind::unsigned_integer);
  EXPECT_EQ(tokens.tokens[1].number.unsigned_integer, std::uint64_t{1} << 63);
  EXPECT_EQ(tokens.tokens[2].kind, TokenKind::big_integer);
  EXPECT_EQ(tokens.tokens[2].text, "18446744073709551616");
  EXPECT_EQ(tokens.tokens[3].kind, TokenKind::floating);
  EXPECT_EQ(tokens.tokens[3].text, "1.5");
}

TEST(ChannelArguments, RefuseWhatTextWouldRefuse) {
  // A lone surrogate is no Unicode text, as a key or as a value.
  QJsonObject lone_value;
  lone_value.insert("text", QString(QChar(0xD800)) + "x");
  QJsonObject lone_key;
  lone_key.insert(QString(QChar(0xDC00)), true);
  for (const QJsonObject& object : {lone_value, lone_key}) {
    TokenBuffer tokens = tokens_from_json_value(object);
    EXPECT_TRUE(tokens.syntax_error.has_value());
    EXPECT_FALSE(ArgumentObject::from_tokens(std::move(tokens), "do_thing", "text").has_value());
  }
  // Nesting: the same limit as text, counted the same way.
  for (int depth : {125, 126, 127, 128}) {
    const std::string text = "{\"a\":" + std::string(std::size_t(depth), '[') + std::string(std::size_t(depth), ']') + "}";
    const bool text_refused = velmora::json::tokenize_text(text).syntax_error.has_value();
    EXPECT_EQ(tokens_from_json_value(channel_value(text)).syntax_error.has_value(), text_refused) << depth;
    EXPECT_EQ(text_refused, depth >= 127) << depth;
  }
}

// Reads `key` of the arguments both ways; the outcome must be the same.
template <class T>
void expect_read_alike(std::string_view text, std::string_view key = "input") {
  auto from_text = ArgumentObject::parse(text, "do_thing", key);
  auto from_value = ArgumentObject::from_tokens(tokens_from_json_value(channel_value(text)), "do_thing", key);
  ASSERT_EQ(from_value.has_value(), from_text.has_value()) << text;
  if (!from_text.has_value()) {
    EXPECT_EQ(from_value.error().message, from_text.error().message) << text;
    return;
  }
  Result<T> read_text = from_text.value().template read<T>(key);
  Result<T> read_value = from_value.value().template read<T>(key);
  ASSERT_EQ(read_value.has_value(), read_text.has_value()) << text;
  if (read_text.has_value()) {
    EXPECT_TRUE(read_value.value() == read_text.value()) << text;
  } else {
    EXPECT_EQ(read_value.error().message, read_text.error().message) << text;
  }
}

TEST(ChannelArguments, KeepEveryArgumentRule) {
  // Integers are told from fractions, and each integer type keeps its range.
  for (const char* text : {R"({"input":3})", R"({"input":-3})", R"({"input":3.5})", R"({"input":1e+21})",
                           R"({"input":65536})", R"({"input":9223372036854775807})", R"({"input":9223372036854775808})",
                           R"({"input":null})", R"({"input":"3"})", R"({})"}) {
    expect_read_alike<std::uint16_t>(text);
    expect_read_alike<std::uint64_t>(text);
    expect_read_alike<std::int64_t>(text);
    expect_read_alike<double>(text);
    expect_read_alike<std::optional<std::int32_t>>(text);
    expect_read_alike<std::string>(text);
    expect_read_alike<RawJson>(text);
  }
  // Records: defaults, required fields, types within fields, enumerations, the array form.
  for (const char* text : {R"({"input":{"id":"a"}})", R"({"input":{}})", R"({"input":{"id":5}})",
                           R"({"input":{"id":"a","u16":70000}})", R"({"input":{"id":"a","inner":{"name":1}}})",
                           R"({"input":{"id":"a","color":"Red"}})", R"({"input":{"id":"a","color":"blue","tags":[]}})",
                           R"({"input":["a",null,null,true,7]})", R"({"input":{"id":"a","extra":{"k":[1,2.5]}}})",
                           R"({"input":[]})", R"([])", R"("text")"}) {
    expect_read_alike<sample::Sample>(text);
  }
}

}  // namespace
