/*
 * Runs JSON values through redact_log_text() and compares the results. Two rules are covered: a
 * value under a sensitive key is replaced by a marker, and a long string is cut. Both apply at any
 * depth that the payloads here reach, through objects as well as arrays.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "diagnostics/redact.h"

namespace {

using nlohmann::json;
using velmora::diagnostics::redact_log_text;

// Compares as compact text. The default nlohmann object type keeps its keys sorted, so expected
// strings list keys alphabetically, whatever the input order.
std::string cleaned(const std::string& payload_json, std::string_view key = "") {
  return redact_log_text(json::parse(payload_json), key).dump();
}

TEST(RedactLogText, CleansNestedPayloadsAndSortsKeys) {
  // The object under "result" is replaced whole, without a look inside, while "items" is walked
  // element by element and keeps its plain string.
  EXPECT_EQ(cleaned(R"({"text":"hi","nested":{"items":[{"password":"p"},"short"],"apiKey":"k"},"result":{"a":1}})"),
            R"({"nested":{"apiKey":"[redacted]","items":[{"password":"[redacted]"},"short"]},"result":"[redacted]","text":"hi"})");
}

TEST(RedactLogText, MatchesKeysAsTheRulesSay) {
  struct Case {
    const char* key;
    bool redacted;
  };
  // Matching is not uniform. "result" counts only in this exact spelling, yet "resultToken" is
  // caught by its ending. "sign" and "pc" match as whole names, so "signal" and "pcm" stay
  // readable.
  const Case cases[] = {
      {"result", true},        {"Result", false},      {"resultToken", true},   {"accessToken", true},
      {"Authorization", true}, {"x_api_key", true},    {"userPassword", true},  {"clientSecret", true},
      {"componentStack", true}, {"errorstack", false}, {"transcript", true},    {"phase", false},
      // Sign-in material beyond the six fragments.
      {"X-Api-Key", true},     {"x-api-key", true},    {"sign", true},          {"Sign", true},
      {"pc", true},            {"pci", true},          {"tp", true},            {"sessionTicket", true},
      {"Cookie", true},        {"set-cookie", true},   {"signal", false},       {"pcm", false},
      {"type", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The value is an object, so a key that does not match must also keep its nested content.
    const json object = {{c.key, {{"inner", 1}}}};
    const json result = redact_log_text(object, "");
    if (c.redacted) {
      EXPECT_EQ(result[c.key], "[redacted]");
    } else {
      EXPECT_EQ(result[c.key], json({{"inner", 1}}));
    }
  }
}

TEST(RedactLogText, CutsLongStringsByCharacter) {
  const std::string five_hundred(500, 'a');
  EXPECT_EQ(redact_log_text(five_hundred, "k"), five_hundred);
  // 500 characters pass untouched; the 501st is dropped and the marker is added after the 500
  // kept, so the result is longer than the limit.
  EXPECT_EQ(redact_log_text(five_hundred + "b", "k"), five_hundred + "...[truncated]");
  std::string chinese;
  for (int i = 0; i < 501; ++i) chinese += "字";
  const std::string cut = redact_log_text(chinese, "k").get<std::string>();
  // Each character takes three bytes, so the cut falls at byte 1500, not at byte 500.
  EXPECT_EQ(cut, chinese.substr(0, 500 * 3) + "...[truncated]");
}

TEST(RedactLogText, ATopLevelValueIsCutButNeverReplaced) {
  const std::string long_text(600, 'x');
  EXPECT_EQ(redact_log_text(long_text, ""), std::string(500, 'x') + "...[truncated]");
  // Even a null under a sensitive key becomes the marker, while other scalars keep their JSON
  // types.
  EXPECT_EQ(cleaned(R"([{"token":null},null,true,1.5,"s"])"), R"([{"token":"[redacted]"},null,true,1.5,"s"])");
}

}  // namespace
