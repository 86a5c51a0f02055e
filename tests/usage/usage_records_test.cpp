/*
 * Checks the functions that turn a status and body into a usage record or an error, without any
 * network. A body passes through three stages: the envelope is parsed, a refusal is mapped from
 * the status and code, and only then is data read as a record. The stage that fails decides the
 * message prefix and helps decide whether the error is retryable. Expected errors are compared as
 * whole values, so a change in wording, column or flag breaks a row.
 */
#include <gtest/gtest.h>

#include "realtime/service_error_print.h"
#include "usage/usage_records.h"

namespace {

using namespace velmora::usage;

// Holds the largest u64, an escaped quote, non-ASCII text and an unknown field. The first three
// must survive the round trip, and extra must be ignored on reading and left out on writing.
const char* kWeekly =
    R"({"weeklyQuota":18446744073709551615,"usedChars":3,"remainingChars":7,"periodStart":"2026-W50 \"一\"",)"
    R"("periodEnd":"e","nextResetAt":"n","extra":[1,{"x":null}]})";

std::string ok_envelope(const std::string& data) { return R"({"code":0,"msg":"","data":)" + data + "}"; }

// Returns a sentinel with status 9999 when there is no error, so a wrong success shows up as a
// failed comparison. The reference may point into the result, so it must not outlive it.
template <class T>
const ServiceCommandError& error_of(const ServiceResult<T>& result) {
  static const ServiceCommandError none{9999, "no error", "", false, ""};
  const ServiceCommandError* error = velmora::realtime::service_error_of(result);
  return error != nullptr ? *error : none;
}

TEST(UsageChecks, RecordsReadAndWriteBack) {
  auto weekly = check_weekly_usage_response(200, ok_envelope(kWeekly));
  ASSERT_TRUE(std::holds_alternative<WeeklyUsage>(weekly)) << error_of(weekly).message;
  EXPECT_EQ(weekly_usage_to_json(std::get<WeeklyUsage>(weekly)),
            R"({"weeklyQuota":18446744073709551615,"usedChars":3,"remainingChars":7,"periodStart":"2026-W50 \"一\"",)"
            R"("periodEnd":"e","nextResetAt":"n"})");

  const std::string day = R"({"date":"2026-12-01","polishAsrChars":1,"translateAsrChars":2,"polishSpeechDurationMs":3,)"
                          R"("translateSpeechDurationMs":4,"polishRecordCount":5,"translateRecordCount":6})";
  // Left without braces so that optional fields can be appended to it.
  const std::string totals = R"("polishAsrChars":1,"translateAsrChars":2,"polishSpeechDurationMs":3,)"
                             R"("translateSpeechDurationMs":4,"totalSpeechDurationMs":7)";
  // Optional fields that are absent are written back as null, not dropped.
  auto bare = check_speech_statistics_response(200, ok_envelope("{" + totals + "}"));
  ASSERT_TRUE(std::holds_alternative<SpeechStatistics>(bare)) << error_of(bare).message;
  EXPECT_EQ(speech_statistics_to_json(std::get<SpeechStatistics>(bare)),
            "{" + totals + R"(,"polishRecordCount":null,"translateRecordCount":null,"daily":null})");
  auto full = check_speech_statistics_response(
      200, ok_envelope("{" + totals + R"(,"polishRecordCount":null,"translateRecordCount":9,"daily":[)" + day + "]}"));
  ASSERT_TRUE(std::holds_alternative<SpeechStatistics>(full)) << error_of(full).message;
  EXPECT_EQ(speech_statistics_to_json(std::get<SpeechStatistics>(full)),
            "{" + totals + R"(,"polishRecordCount":null,"translateRecordCount":9,"daily":[)" + day + "]}");
  // An empty list is distinct from a missing one: it comes back as [] and not as null.
  auto empty_daily = check_speech_statistics_response(200, ok_envelope("{" + totals + R"(,"daily":[]})"));
  EXPECT_NE(speech_statistics_to_json(std::get<SpeechStatistics>(empty_daily)).find(R"("daily":[])"), std::string::npos);
}

// One row for either error table. The status is the HTTP one, while expected.status may differ, as
// when a 200 answer carries code 401.
struct FaultCase {
  const char* what;
  std::uint16_t status;
  std::string body;
  ServiceCommandError expected;
};

TEST(UsageChecks, FaultTextsOfTheBodyAndOfData) {
  const std::string unreadable = "用量服务返回了无法识别的数据：";
  const std::string bad_data = "用量服务 data 格式无效：";
  // Envelope faults carry a line and column, data faults only the field or type. Columns count
  // from 1 and point at the last character read: in {"code":"0"} the string ends at column 11. At
  // status 200 an unreadable envelope is not retryable, while missing or malformed data is. A
  // record may also arrive as an array, but then it needs exactly six elements. One more than the
  // largest u64 is read as a floating point number and so refused by type.
  const FaultCase cases[] = {
      {"HTML error page", 502, "<html>bad gateway</html>",
       {502, "USAGE_RESPONSE_INVALID", unreadable + "syntax error while parsing value - invalid literal at line 1 column 1", true, ""}},
      {"empty body", 200, "", {200, "USAGE_RESPONSE_INVALID", unreadable + "EOF while parsing a value at line 1 column 0", false, ""}},
      {"gateway object without code", 401, R"({"error":"x"})",
       {401, "USAGE_RESPONSE_INVALID", unreadable + "missing field `code` at line 1 column 13", false, ""}},
      {"code as string", 200, R"({"code":"0"})",
       {200, "USAGE_RESPONSE_INVALID", unreadable + "invalid type: string \"0\", expected i32 at line 1 column 11", false, ""}},
      {"code with fraction", 200, R"({"code":0.5})",
       {200, "USAGE_RESPONSE_INVALID", unreadable + "invalid type: floating point `0.5`, expected i32 at line 1 column 11", false, ""}},
      {"msg null", 200, R"({"code":0,"msg":null,"data":{}})",
       {200, "USAGE_RESPONSE_INVALID", unreadable + "invalid type: null, expected a string at line 1 column 20", false, ""}},
      {"code twice", 200, R"({"code":0,"code":0})",
       {200, "USAGE_RESPONSE_INVALID", unreadable + "duplicate field `code` at line 1 column 16", false, ""}},
      {"second document", 200, R"({"code":0} {"code":0})",
       {200, "USAGE_RESPONSE_INVALID", unreadable + "trailing characters at line 1 column 12", false, ""}},
      {"no data", 200, R"({"code":0})", {200, "USAGE_RESPONSE_INVALID", "用量服务响应缺少 data。", true, ""}},
      {"null data", 200, R"({"code":0,"data":null})", {200, "USAGE_RESPONSE_INVALID", "用量服务响应缺少 data。", true, ""}},
      {"empty data", 200, R"({"code":0,"data":{}})",
       {200, "USAGE_RESPONSE_INVALID", bad_data + "missing field `weeklyQuota`", true, ""}},
      {"negative remaining", 200, ok_envelope(R"({"weeklyQuota":1,"usedChars":1,"remainingChars":-3,"periodStart":"","periodEnd":"","nextResetAt":""})"),
       {200, "USAGE_RESPONSE_INVALID", bad_data + "invalid value: integer `-3`, expected u64", true, ""}},
      {"data as string", 200, ok_envelope(R"("x")"),
       {200, "USAGE_RESPONSE_INVALID", bad_data + "invalid type: string \"x\", expected struct WeeklyUsage", true, ""}},
      {"data as short array", 200, ok_envelope("[1,2]"),
       {200, "USAGE_RESPONSE_INVALID", bad_data + "invalid length 2, expected struct WeeklyUsage with 6 elements", true, ""}},
      {"data as long array", 200, ok_envelope(R"([1,2,3,"a","b","c",7])"),
       {200, "USAGE_RESPONSE_INVALID", bad_data + "invalid length 7, expected fewer elements in array", true, ""}},
      {"one more than u64", 200, ok_envelope(R"({"weeklyQuota":18446744073709551616})"),
       {200, "USAGE_RESPONSE_INVALID", bad_data + "invalid type: floating point `1.8446744073709552e+19`, expected u64", true, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(check_weekly_usage_response(c.status, c.body)), c.expected);
  }
  // 127 arrays inside the envelope object make 128 levels, which the parser refuses. The column is
  // left out of the comparison.
  const std::string nested = std::string(127, '[') + std::string(127, ']');
  auto deep = check_weekly_usage_response(200, R"({"code":0,"data":)" + nested + "}");
  EXPECT_NE(error_of(deep).message.find("recursion limit exceeded at line 1 column"), std::string::npos)
      << error_of(deep).message;
  auto stats = check_speech_statistics_response(200, R"({"code":0,"data":{}})");
  EXPECT_EQ(error_of(stats).message, bad_data + "missing field `polishAsrChars`");
  // polishRecordCount may be missing from the totals but not from a day entry, so the same name
  // follows two rules.
  auto day = check_speech_statistics_response(
      200, ok_envelope(R"({"polishAsrChars":1,"translateAsrChars":2,"polishSpeechDurationMs":3,"translateSpeechDurationMs":4,)"
                       R"("totalSpeechDurationMs":7,"daily":[{"date":"d","polishAsrChars":1,"translateAsrChars":2,)"
                       R"("polishSpeechDurationMs":3,"translateSpeechDurationMs":4,"translateRecordCount":6}]})"));
  EXPECT_EQ(error_of(day).message, bad_data + "missing field `polishRecordCount`");
}

TEST(UsageRefusals, MapRowByRow) {
  const std::string expired(velmora::realtime::login_expired_text());
  // A nonzero code names the error USAGE_API_n; with code 0 a failing HTTP status names it
  // USAGE_HTTP_n. Codes 401 and 429 also replace the status of a 200 answer, whereas 410 leaves it
  // at 200. The message is trimmed, ideographic space included, and a blank one gives way to the
  // login-expired text for 401 or else a text with the HTTP status.
  const FaultCase cases[] = {
      {"200/401", 200, R"({"code":401,"msg":" "})", {401, "USAGE_API_401", expired, false, ""}},
      {"200/429", 200, R"({"code":429,"msg":" 太频繁 "})", {429, "USAGE_API_429", "太频繁", false, ""}},
      {"200/410", 200, R"({"code":410,"msg":""})", {200, "USAGE_API_410", "用量服务请求失败（HTTP 200）。", false, ""}},
      {"503/0", 503, R"({"code":0})", {503, "USAGE_HTTP_503", "用量服务请求失败（HTTP 503）。", true, ""}},
      {"404/500", 404, R"({"code":500,"msg":"\u3000"})", {404, "USAGE_API_500", "用量服务请求失败（HTTP 404）。", false, ""}},
      {"401/0", 401, R"({"code":0,"msg":""})", {401, "USAGE_HTTP_401", expired, false, ""}},
      {"500 with data", 500, R"({"code":0,"msg":" m ","data":{"errorCode":"QUOTA","retryable":false,"traceId":"tr"}})",
       {500, "QUOTA", "m", false, "tr"}},
      {"200/-1", 200, R"({"code":-1})", {200, "USAGE_API_-1", "用量服务请求失败（HTTP 200）。", false, ""}},
      {"retryable as string spoils the data", 500,
       R"({"code":0,"data":{"errorCode":"E","retryable":"no","traceId":"tr"}})",
       {500, "USAGE_HTTP_500", "用量服务请求失败（HTTP 500）。", true, ""}},
      {"blank errorCode ignored", 500, R"({"code":0,"data":{"errorCode":"  ","traceId":""}})",
       {500, "USAGE_HTTP_500", "用量服务请求失败（HTTP 500）。", true, ""}},
      {"padded errorCode kept", 500, R"({"code":0,"data":{"errorCode":" E "}})",
       {500, " E ", "用量服务请求失败（HTTP 500）。", true, ""}},
      {"3xx with code 0 reads data", 302, R"({"code":0})", {302, "USAGE_RESPONSE_INVALID", "用量服务响应缺少 data。", true, ""}},
  };
  // A usable data object overrides the derived code, retryable flag and trace ID. One field of the
  // wrong type discards the whole object, so a string in retryable also loses errorCode and
  // traceId. A blank errorCode is ignored, but " E " is kept with its spaces. Status 302 with code
  // 0 is no refusal, so it goes on to the data check and fails there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(check_weekly_usage_response(c.status, c.body)), c.expected);
  }
}

}  // namespace
