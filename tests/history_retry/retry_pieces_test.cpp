// The pieces a retry run is built of, as tables: route planning, the
// snapshot check, the refusal mapping, the reply readers, the request body
// and the per-record lock.

#include "history_retry/history_retry.h"

#include <gtest/gtest.h>

#include "history_retry/retry_run.h"

namespace velmora::history_retry {
namespace {

using records::HistoryItem;
using Kind = HistoryRetryRoute::Kind;

const std::string kId = "0000000a-0000-4000-8000-000000000001";
const std::string kSession = "0000000a-0000-4000-8000-00000000005e";
const std::string kUtterance = "0000000a-0000-4000-8000-000000000077";

HistoryItem failed() {
  HistoryItem record;
  record.id = kId;
  record.mode = "dictate";
  record.error = "失败";
  record.source = "原文";
  return record;
}

TEST(PlanHistoryRetryRoute, ChoosesByTheStoredRecord) {
  records::HistoryAudio audio;
  audio.file_name = "guest/" + kId + ".flac";
  struct Case {
    const char* name;
    std::function<void(HistoryItem&)> change;
    std::optional<HistoryRetryRoute> expected;
  } cases[] = {
      {"own id serves as session", [&](HistoryItem& r) { r.audio = audio; }, HistoryRetryRoute{Kind::generation, kId, ""}},
      {"blank source goes to recovery",
       [&](HistoryItem& r) {
         r.audio = audio;
         r.source = " ";
         r.utterance_id = kUtterance;
       },
       HistoryRetryRoute{Kind::recovery, kId, kUtterance}},
      {"empty transcript refused",
       [](HistoryItem& r) {
         r.session_id = kSession;
         r.failure_scope = "GENERATION";
         r.failure_code = "ASR_EMPTY_RESULT";
         r.utterance_id = kUtterance;
       },
       std::nullopt},
      {"translate without language", [](HistoryItem& r) { r.session_id = kSession; r.mode = "translate"; r.failure_scope = "GENERATION"; },
       std::nullopt},
      {"translate with language",
       [](HistoryItem& r) {
         r.session_id = kSession;
         r.mode = "translate";
         r.target_language = "en";
         r.failure_scope = "GENERATION";
       },
       HistoryRetryRoute{Kind::generation, kSession, ""}},
      {"scope without session", [&](HistoryItem& r) { r.audio = audio; r.failure_scope = "GENERATION"; }, std::nullopt},
      {"no audio without session", [](HistoryItem&) {}, std::nullopt},
      {"not retryable", [](HistoryItem& r) { r.session_id = kSession; r.failure_retryable = false; }, std::nullopt},
      {"no error", [](HistoryItem& r) { r.session_id = kSession; r.error.reset(); }, std::nullopt},
      {"quick mode", [](HistoryItem& r) { r.session_id = kSession; r.mode = "quick"; r.failure_scope = "GENERATION"; }, std::nullopt},
      {"session not a UUID", [](HistoryItem& r) { r.session_id = "abc"; r.failure_scope = "GENERATION"; }, std::nullopt},
      {"braced session kept as stored",
       [](HistoryItem& r) { r.session_id = "{" + kSession + "}"; r.failure_scope = "GENERATION"; },
       HistoryRetryRoute{Kind::generation, "{" + kSession + "}", ""}},
      {"recovery without utterance", [](HistoryItem& r) { r.session_id = kSession; r.failure_scope = "ASR"; }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryItem record = failed();
    c.change(record);
    EXPECT_EQ(plan_history_retry_route(record), c.expected);
  }
}

TEST(ParseAnyUuid, ReadsEveryStandardFormIntoTheHyphenatedOne) {
  const std::string canonical = "0000000a-0000-4000-8000-00000000005e";
  for (const std::string& text : {std::string("0000000A-0000-4000-8000-00000000005E"),
                                 std::string("0000000a00004000800000000000005e"), "{" + canonical + "}",
                                 "urn:uuid:" + canonical}) {
    EXPECT_EQ(parse_any_uuid(text), canonical) << text;
  }
  for (const std::string& text : {std::string("abc"), " " + canonical, "{" + canonical, canonical + "0"}) {
    EXPECT_EQ(parse_any_uuid(text), std::nullopt) << text;
  }
}

TEST(CheckHistoryRetrySnapshot, NeedsTheRecordsSessionAndWhatItsKindNeeds) {
  HistoryItem record = failed();
  record.session_id = kSession;
  record.utterance_id = kUtterance;
  struct Case {
    const char* name;
    HistoryRetrySnapshot snapshot;
    bool passes;
  } cases[] = {
      {"recovery with empty source", {"recovery", kSession, kUtterance, "", {}, {}}, true},
      {"generation with source", {"generation", kSession, kUtterance, "原文", {}, {}}, true},
      {"completed with blank source", {"completed", kSession, kUtterance, " \t", {}, {}}, false},
      {"generation with blank source", {"generation", kSession, kUtterance, "", {}, {}}, false},
      {"session differing in case", {"recovery", "0000000A-0000-4000-8000-00000000005E", kUtterance, "", {}, {}}, false},
      {"other utterance", {"recovery", kSession, kId, "", {}, {}}, false},
      {"unknown kind", {"done", kSession, kUtterance, "原文", {}, {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = check_history_retry_snapshot(record, c.snapshot);
    EXPECT_EQ(!refused.has_value(), c.passes);
    if (refused) {
      EXPECT_EQ(*refused, (HistoryRetryError{409, "HISTORY_RETRY_SNAPSHOT_INVALID", "原会话状态无法确认", false}));
    }
  }
}

TEST(MapHistoryRetryServiceError, TakesTheServicesCodeAndAdviceElseTheStatusRule) {
  struct Case {
    std::uint16_t status;
    std::optional<json::RawJson> data;
    std::string code;
    bool retryable;
  } cases[] = {
      {429, std::nullopt, "HISTORY_RETRY_FAILED", true},
      {501, std::nullopt, "HISTORY_RETRY_FAILED", false},
      {507, std::nullopt, "HISTORY_RETRY_FAILED", false},
      {400, json::RawJson{R"({"errorCode":"X","retryable":true})"}, "X", true},
      {503, json::RawJson{R"({"retryable":"no"})"}, "HISTORY_RETRY_FAILED", true},
      {200, json::RawJson{R"([1])"}, "HISTORY_RETRY_FAILED", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(map_history_retry_service_error(c.status, c.data),
              (HistoryRetryError{c.status, c.code, "重试失败，请稍后再试", c.retryable}));
  }
}

TEST(ParseApiEnvelope, ReadsOneStrictValue) {
  EXPECT_TRUE(parse_api_envelope(" {\"code\":0,\"data\":null}\r\n").has_value());
  EXPECT_EQ(parse_api_envelope("[7,{\"a\":1}]").value(), (ApiEnvelope{7, json::RawJson{"{\"a\":1}"}}));
  EXPECT_TRUE(parse_api_envelope("[0]").has_value());
  std::string deep = "{\"code\":0,\"data\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_TRUE(parse_api_envelope(deep).has_value());
  std::string too_deep = "{\"code\":0,\"data\":" + std::string(128, '[') + std::string(128, ']') + "}";
  EXPECT_FALSE(parse_api_envelope(too_deep).has_value());
  for (const char* refused : {"{\"code\":0} x", "{\"code\":2147483648}", "{\"code\":0.0}", "{\"code\":0,\"code\":1}",
                              "<html>", ""}) {
    EXPECT_FALSE(parse_api_envelope(refused).has_value()) << refused;
  }
}

TEST(GenerationResultReading, DefaultsSensitivityAndRequiresTheText) {
  EXPECT_EQ(read_generation_result(json::RawJson{R"({"generationId":"g","status":"COMPLETED","resultText":"r"})"}),
            (GenerationResult{"g", "COMPLETED", "r", false}));
  EXPECT_EQ(read_generation_result(json::RawJson{R"(["g","COMPLETED","r",true])"}), (GenerationResult{"g", "COMPLETED", "r", true}));
  const auto missing = require_generation_result(json::RawJson{R"({"generationId":"g","status":"COMPLETED"})"});
  ASSERT_TRUE(std::holds_alternative<HistoryRetryError>(missing));
  EXPECT_EQ(std::get<HistoryRetryError>(missing),
            (HistoryRetryError{502, "HISTORY_RETRY_RESULT_INVALID", "服务端没有返回完整结果", true}));
  EXPECT_FALSE(read_generation_result(std::nullopt).has_value());
  EXPECT_FALSE(read_generation_result(json::RawJson{"\"text\""}).has_value());
}

TEST(RetryGenerationRequestBody, NamesTheOperationAndTheRecordsTexts) {
  HistoryItem record = failed();
  record.generation_id = "abc";
  EXPECT_EQ(retry_generation_request_body(record), R"({"type":"POLISH","selectedText":null,"targetLanguage":null})");
  record.generation_id = "{" + kSession + "}";
  record.mode = "translate";
  record.target_language = "en";
  record.selected_text = "选中";
  EXPECT_EQ(retry_generation_request_body(record),
            R"({"type":"TRANSLATE","selectedText":"选中","targetLanguage":"en","retryOf":"{)" + kSession + R"(}"})");
  for (const char* mode : {"quick", "rewrite", "Translate"}) {
    record.mode = mode;
    EXPECT_TRUE(retry_generation_request_body(record).starts_with(R"({"type":"POLISH")")) << mode;
  }
}

TEST(HistoryRetryLock, RefusesASecondRunOfTheSameRecordUntilTheFirstEnds) {
  {
    auto first = acquire_history_retry_lock("guest:h1");
    ASSERT_TRUE(std::holds_alternative<recordings::InProgressKeys::Guard>(first));
    auto second = acquire_history_retry_lock("guest:h1");
    ASSERT_TRUE(std::holds_alternative<HistoryRetryError>(second));
    EXPECT_EQ(std::get<HistoryRetryError>(second),
              (HistoryRetryError{409, "HISTORY_RETRY_IN_PROGRESS", "这条记录正在重试", true}));
    EXPECT_TRUE(std::holds_alternative<recordings::InProgressKeys::Guard>(
        acquire_history_retry_lock("account-0123456789abcdef0123456789abcdef:h1")));
  }
  EXPECT_TRUE(std::holds_alternative<recordings::InProgressKeys::Guard>(acquire_history_retry_lock("guest:h1")));
}

}  // namespace
}  // namespace velmora::history_retry
