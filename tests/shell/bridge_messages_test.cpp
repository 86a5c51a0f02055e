/*
 * Builds the reply, event and channel messages sent to a page and parses them back as JSON.
 * Payloads arrive as finished JSON and are spliced in as they are, while ids and event names are
 * plain text that must be quoted.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/bridge_messages.h"
#include "shell/reply.h"

namespace {

using nlohmann::json;
using namespace velmora::shell;

TEST(BridgeMessages, AreValidJsonWithThePayloadSplicedIn) {
  auto reply = json::parse(reply_message("7", true, R"({"a":[1,2]})"));
  // Comparing parsed values leaves key order and spacing free.
  EXPECT_EQ(reply, json::parse(R"({"kind":"reply","id":"7","ok":true,"value":{"a":[1,2]}})"));

  auto failure = json::parse(reply_message("8", false, R"("no")"));
  EXPECT_EQ(failure["ok"], false);
  EXPECT_EQ(failure["error"], "no");

  auto event = json::parse(event_message("recorder:status", "null"));
  EXPECT_EQ(event, json::parse(R"({"kind":"event","event":"recorder:status","payload":null})"));

  auto channel = json::parse(channel_message(3, 12, R"("x")"));
  EXPECT_EQ(channel, json::parse(R"({"kind":"channel","channel":3,"index":12,"payload":"x"})"));
}

TEST(BridgeMessages, QuoteNamesThatCarryJsonSyntax) {
  // Put in unescaped, the quote and brace would end the name and the object early, and the message
  // would no longer parse.
  const std::string hostile = "a\"},\"kind\":\"reply\\\n";
  auto event = json::parse(event_message(hostile, "1"));
  EXPECT_EQ(event["event"], hostile);
  EXPECT_EQ(event["kind"], "event");
  auto reply = json::parse(reply_message(hostile, true, "1"));
  EXPECT_EQ(reply["id"], hostile);
}

TEST(BridgeMessages, ReplaceInvalidUtf8InsteadOfFailing) {
  // The byte 0xff never occurs in valid UTF-8, and the JSON library's default dump throws on it.
  const std::string broken = "ab\xff";
  auto parsed = json::parse(json_quote(broken));
  EXPECT_TRUE(parsed.is_string());
}

}  // namespace
