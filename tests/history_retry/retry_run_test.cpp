// The preparation and the retry run over a real store, with the speech
// service played by an in-process stand-in.

#include "history_retry/retry_run.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/json/record.h"
#include "recordings/local_recording.h"
#include "speech_service_fixture.h"
#include "store/store_history.h"
#include "tests/support/core_test_support.h"

namespace velmora::history_retry {
namespace {

namespace fs = std::filesystem;
using recordings_test::Gate;
using recordings_test::uuid;
using records::HistoryItem;

const std::string kSession = "0000000a-0000-4000-8000-00000000005e";
const std::string kGeneration = "0000000a-0000-4000-8000-0000000000a1";
const std::string kGenerations = "/api/v1/speech-sessions/.*/generations";
const std::string kRecover = "/api/v1/speech-sessions/.*/recover";

std::string generation_reply(const std::string& status = "COMPLETED", bool sensitive = false) {
  return R"({"code":0,"data":{"generationId":")" + kGeneration + R"(","status":")" + status +
         R"(","resultText":"润色结果","isSensitive":)" + (sensitive ? "true" : "false") + "}}";
}

class HistoryRetryRun : public recordings_test::SpeechServiceTest {
 protected:
  void TearDown() override { recordings::forget_local_recording_registration(store_file(), uuid(1)); }

  // A record of a failed generation of utterance uuid(1) in session kSession.
  HistoryItem failed_record(const std::string& id = "h1") {
    HistoryItem record = history_commands_test::HistoryCommandApp::item(id, "2026-01-02T03:04:05Z", "原文");
    record.result = "";
    record.error = "生成失败";
    record.session_id = kSession;
    record.utterance_id = uuid(1);
    record.failure_scope = "GENERATION";
    return record;
  }
  std::optional<HistoryItem> stored(const std::string& id = "h1") {
    std::optional<HistoryItem> found;
    app.with_store([&](store::LocalStore& local) { found = store::find_history_item(local, id).value(); });
    return found;
  }
  RetryResult<HistoryItem> run(const std::optional<HistoryRetrySnapshot>& snapshot = std::nullopt,
                               const std::optional<records::LoginState>& expected = std::nullopt,
                               const realtime::RealtimeTicketSignedParameters& signed_params = params()) {
    return run_history_retry(app.core.app, host(), "h1", signed_params, snapshot, expected);
  }
  static HistoryRetryError error_of(const RetryResult<HistoryItem>& outcome) {
    if (const auto* error = std::get_if<HistoryRetryError>(&outcome)) return *error;
    return {9999, "(succeeded)", "", false};
  }
  int changes() { return static_cast<int>(app.payloads("history:changed").size()); }
};

// --- preparation -------------------------------------------------------------

TEST_F(HistoryRetryRun, Preparation_RelinksTheSessionOfTheLocalRecordingOnce) {
  HistoryItem record = failed_record();
  record.session_id.reset();
  app.add_item(record);
  recording(uuid(1), 640, "RECOVERY_PENDING", kSession);
  const records::LoginState login = app.current_login();

  auto prepared = prepare_failed_history_retry(app.core.app, "h1", login);
  ASSERT_TRUE(std::holds_alternative<HistoryItem>(prepared)) << std::get<HistoryRetryError>(prepared).message;
  EXPECT_EQ(std::get<HistoryItem>(prepared).session_id, kSession);
  EXPECT_EQ(stored()->session_id, kSession);
  EXPECT_EQ(changes(), 1);

  // Once linked, the record is answered as it is, recording or not.
  fs::remove_all(store_file().parent_path() / "audio");
  ASSERT_TRUE(std::holds_alternative<HistoryItem>(prepare_failed_history_retry(app.core.app, "h1", login)));
  EXPECT_EQ(changes(), 1);
}

TEST_F(HistoryRetryRun, Preparation_RefusesWhatCannotBeRetried) {
  struct Case {
    const char* name;
    std::function<void(HistoryItem&)> change;
    bool with_recording;
    HistoryRetryError expected;
  } cases[] = {
      {"not retryable", [](HistoryItem& r) { r.failure_retryable = false; }, true,
       {409, "HISTORY_RETRY_UNAVAILABLE", "这条记录不可重试", false}},
      {"quick mode", [](HistoryItem& r) { r.mode = "quick"; }, true, {409, "HISTORY_RETRY_UNAVAILABLE", "这条记录不可重试", false}},
      {"rewrite mode", [](HistoryItem& r) { r.mode = "rewrite"; }, true, {409, "HISTORY_RETRY_UNAVAILABLE", "这条记录不可重试", false}},
      {"no error", [](HistoryItem& r) { r.error.reset(); }, true, {409, "HISTORY_RETRY_UNAVAILABLE", "这条记录不可重试", false}},
      {"no utterance", [](HistoryItem& r) { r.utterance_id.reset(); }, true,
       {409, "HISTORY_RECOVERY_IDENTITY_MISSING", "缺少原录音身份", false}},
      {"no recording", [](HistoryItem&) {}, false, {409, "HISTORY_RECOVERY_IDENTITY_MISSING", "无法确认原录音会话", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store_file().parent_path() / "audio");
    HistoryItem record = failed_record();
    record.session_id.reset();
    c.change(record);
    app.with_store([&](store::LocalStore& local) { (void)store::delete_history_items(local, std::nullopt); });
    app.add_item(record);
    if (c.with_recording) recording(uuid(1), 640, "RECOVERY_PENDING", kSession);
    auto prepared = prepare_failed_history_retry(app.core.app, "h1", app.current_login());
    ASSERT_TRUE(std::holds_alternative<HistoryRetryError>(prepared));
    EXPECT_EQ(std::get<HistoryRetryError>(prepared), c.expected);
  }
  records::LoginState other = app.current_login();
  other.nickname = "someone else";
  EXPECT_EQ(std::get<HistoryRetryError>(prepare_failed_history_retry(app.core.app, "h1", other)),
            (HistoryRetryError{409, "ACCOUNT_SESSION_CHANGED", "账号已切换", false}));
  EXPECT_EQ(std::get<HistoryRetryError>(prepare_failed_history_retry(app.core.app, "nope", app.current_login())).code,
            "HISTORY_ITEM_NOT_FOUND");
}

TEST_F(HistoryRetryRun, Preparation_AnswersThroughItsRow) {
  HistoryItem record = failed_record();
  app.add_item(record);
  auto answered = app.call("resolve_failed_history_retry",
                           R"({"historyId":"h1","expectedLogin":)" + app.login_json(app.current_login()) + "}");
  ASSERT_TRUE(answered->ok) << answered->json;
  EXPECT_EQ(nlohmann::json::parse(answered->json)["sessionId"], kSession);
  auto refused = app.call("resolve_failed_history_retry",
                          R"({"historyId":"gone","expectedLogin":)" + app.login_json(app.current_login()) + "}");
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->json, R"({"code":"HISTORY_ITEM_NOT_FOUND","message":"历史记录已不存在","retryable":false,"status":404})");
}

// --- the run -----------------------------------------------------------------

TEST_F(HistoryRetryRun, Generation_SendsTheRecordsRequestAndSavesTheResult) {
  answer(kGenerations, 200, generation_reply());
  HistoryItem record = failed_record();
  record.session_id = "{" + kSession + "}";
  record.generation_id = kGeneration;
  app.add_item(record);
  recording(uuid(1), 640, "RECOVERY_PENDING", kSession);

  auto outcome = run();
  ASSERT_TRUE(std::holds_alternative<HistoryItem>(outcome)) << error_of(outcome).code;
  const HistoryItem& saved = std::get<HistoryItem>(outcome);
  EXPECT_EQ(saved.result, "润色结果");
  EXPECT_EQ(saved.generation_id, kGeneration);
  EXPECT_FALSE(saved.error.has_value());
  EXPECT_FALSE(saved.retry_request_id.has_value());
  // The recording went into the archive and is gone.
  ASSERT_TRUE(saved.audio.has_value());
  EXPECT_FALSE(fs::exists(recovery_metadata_path(uuid(1))));

  const auto sent = server.requests().front();
  // A braced session id goes into the path hyphenated.
  const std::string url = server.base_url() + "/api/v1/speech-sessions/" + kSession + "/generations";
  EXPECT_EQ(server.base_url() + sent.target, realtime::write_signed_params_query(params(), url));
  EXPECT_EQ(sent.body, R"({"type":"POLISH","selectedText":null,"targetLanguage":null,"retryOf":")" + kGeneration + "\"}");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Cookie"), "sid=1");
  EXPECT_TRUE(recordings::canonical_uuid_id(sent.header("X-Idempotency-Key"), "k").has_value());
}

TEST_F(HistoryRetryRun, Generation_KeepsOrDropsTheIdempotencyKeyByTheRefusal) {
  app.add_item(failed_record());
  struct Step {
    int status;
    std::string body;
    std::string code;
    bool same_key_next;
  } steps[] = {
      {503, R"({"code":1})", "HISTORY_RETRY_FAILED", true},
      {429, R"({"code":1})", "HISTORY_RETRY_FAILED", true},
      {409, R"({"code":1,"data":{"errorCode":"GENERATION_IN_PROGRESS"}})", "GENERATION_IN_PROGRESS", true},
      {200, R"({"code":1})", "HISTORY_RETRY_FAILED", true},
      {400, R"({"code":1})", "HISTORY_RETRY_FAILED", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.status);
    answer(kGenerations, step.status, step.body);
    EXPECT_EQ(error_of(run()).code, step.code);
    const std::string sent_key = server.requests().back().header("X-Idempotency-Key");
    EXPECT_EQ(stored()->retry_request_id == std::optional<std::string>(sent_key), step.same_key_next);
  }
}

TEST_F(HistoryRetryRun, Generation_RefusesRepliesWithoutAFinishedResult) {
  app.add_item(failed_record());
  struct Case {
    const char* name;
    int status;
    std::string body;
    HistoryRetryError expected;
  } cases[] = {
      {"not completed", 200, generation_reply("RUNNING"), {403, "HISTORY_RETRY_RESULT_UNAVAILABLE", "这条内容暂时无法展示", false}},
      {"sensitive", 200, generation_reply("COMPLETED", true), {403, "HISTORY_RETRY_RESULT_UNAVAILABLE", "这条内容暂时无法展示", false}},
      {"no result text", 200, R"({"code":0,"data":{"generationId":"g","status":"COMPLETED"}})",
       {502, "HISTORY_RETRY_RESULT_INVALID", "服务端没有返回完整结果", true}},
      {"not JSON", 500, "oops", {500, "HISTORY_RETRY_RESPONSE_INVALID", "服务端返回了无效结果", true}},
      {"generation id not a UUID", 200,
       R"({"code":0,"data":{"generationId":"abc","status":"COMPLETED","resultText":"r"}})",
       {502, "HISTORY_RETRY_RESULT_INVALID", "服务端没有返回完整结果", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(kGenerations, c.status, c.body);
    EXPECT_EQ(error_of(run()), c.expected);
    EXPECT_TRUE(stored()->error.has_value());
  }
}

TEST_F(HistoryRetryRun, ChecksComeInTheirOrder) {
  HistoryItem timed_out = failed_record();
  timed_out.failure_code = "REALTIME_RESULT_TIMEOUT";
  app.add_item(timed_out);
  auto wrong = params();
  wrong.sign = "";
  EXPECT_EQ(error_of(run(std::nullopt, std::nullopt, wrong)).code, "HISTORY_RETRY_SIGNING_FAILED");
  EXPECT_EQ(error_of(run()), (HistoryRetryError{409, "HISTORY_RETRY_SYNC_REQUIRED", "需要确认原会话状态", true}));
  records::LoginState other = app.current_login();
  other.user_id = "x";
  EXPECT_EQ(error_of(run(std::nullopt, other)), (HistoryRetryError{409, "ACCOUNT_SESSION_CHANGED", "账号已切换", false}));
  EXPECT_EQ(error_of(run_history_retry(app.core.app, host(), "nope", params(), std::nullopt, std::nullopt)).status, 404);

  HistoryItem no_route = failed_record("h2");
  no_route.session_id = "abc";
  app.add_item(no_route);
  EXPECT_EQ(error_of(run_history_retry(app.core.app, host(), "h2", wrong, std::nullopt, std::nullopt)),
            (HistoryRetryError{409, "HISTORY_RETRY_UNAVAILABLE", "这条记录缺少可重试的原会话信息", false}));

  // A generation snapshot retries the timed-out record.
  answer(kGenerations, 200, generation_reply());
  auto retried = run(HistoryRetrySnapshot{"generation", kSession, uuid(1), "快照原文", {}, {}});
  ASSERT_TRUE(std::holds_alternative<HistoryItem>(retried)) << error_of(retried).code;
  EXPECT_EQ(std::get<HistoryItem>(retried).source, "快照原文");
}

TEST_F(HistoryRetryRun, ASecondRunOfTheSameRecordFailsWhileTheFirstWaits) {
  server.post(kGenerations, [&](const httplib::Request&, httplib::Response& response) {
    reply.wait();
    response.set_content(generation_reply(), "application/json");
  });
  app.add_item(failed_record());
  RetryResult<HistoryItem> first = HistoryRetryError{};
  std::thread running([&] { first = run(); });
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(10)));
  auto wrong = params();
  wrong.sign = "";
  EXPECT_EQ(error_of(run(std::nullopt, std::nullopt, wrong)).code, "HISTORY_RETRY_IN_PROGRESS");
  reply.release();
  running.join();
  EXPECT_TRUE(std::holds_alternative<HistoryItem>(first));
}

TEST_F(HistoryRetryRun, AnAccountSwitchDuringTheRequestEndsTheRunWithoutASave) {
  server.post(kGenerations, [&](const httplib::Request&, httplib::Response& response) {
    app.sign_in("u1");
    response.set_content(generation_reply(), "application/json");
  });
  app.add_item(failed_record());
  EXPECT_EQ(error_of(run()), (HistoryRetryError{409, "ACCOUNT_SESSION_CHANGED", "账号已切换，请切回原账号后重试", false}));
  app.sign_out();
  EXPECT_TRUE(stored()->error.has_value());
}

TEST_F(HistoryRetryRun, Completed_SavesTheSnapshotsTextsWithoutARequest) {
  app.add_item(failed_record());
  core_test::LogCapture log;
  auto saved = run(HistoryRetrySnapshot{"completed", kSession, uuid(1), "原文", "结果", kGeneration});
  ASSERT_TRUE(std::holds_alternative<HistoryItem>(saved)) << error_of(saved).code;
  EXPECT_EQ(std::get<HistoryItem>(saved).result, "结果");
  EXPECT_EQ(server.request_count(), 0u);
  // No recording to archive: the run still answers the saved record.
  EXPECT_EQ(log.count("[history-retry] synced text saved but audio finalize failed: 本地录音任务不存在"), 1);
  EXPECT_EQ(log.count("route=completed"), 1);

  HistoryItem again = failed_record("h2");
  app.add_item(again);
  EXPECT_EQ(error_of(run_history_retry(app.core.app, host(), "h2", params(),
                                       HistoryRetrySnapshot{"completed", kSession, uuid(1), "原文", {}, {}}, std::nullopt))
                .code,
            "HISTORY_RETRY_RESULT_INVALID");
}

TEST_F(HistoryRetryRun, Recovery_UploadsTheRecordingAndChecksItsResult) {
  HistoryItem record = failed_record();
  record.failure_scope = "ASR";
  app.add_item(record);
  const auto recover_reply = [](const std::string& session, bool sensitive) {
    return R"({"code":0,"data":{"sessionId":")" + session + R"(","rawAsrText":"识别文本","generation":{"generationId":")" +
           kGeneration + R"(","status":"COMPLETED","resultText":"恢复结果","isSensitive":)" +
           (sensitive ? "true" : "false") + "}}}";
  };
  EXPECT_EQ(error_of(run()).code, "HISTORY_RECOVERY_AUDIO_MISSING");

  recording(uuid(1), 640, "RECOVERY_PENDING", kSession);
  answer(kRecover, 200, recover_reply(kSession, true));
  EXPECT_EQ(error_of(run()), (HistoryRetryError{403, "HISTORY_RETRY_SENSITIVE", "这条内容不能展示", false}));
  answer(kRecover, 200, recover_reply("0000000A-0000-4000-8000-00000000005E", false));
  EXPECT_EQ(error_of(run()).code, "HISTORY_RECOVERY_RESULT_INVALID");
  answer(kRecover, 503, R"({"code":1})");
  core_test::LogCapture log;
  EXPECT_EQ(error_of(run()).code, "RECOVERY_HTTP_503");
  EXPECT_EQ(log.count("route=recovery code=RECOVERY_HTTP_503 status=503 retryable=true"), 1);

  answer(kRecover, 200, recover_reply(kSession, false));
  auto saved = run();
  ASSERT_TRUE(std::holds_alternative<HistoryItem>(saved)) << error_of(saved).code;
  EXPECT_EQ(std::get<HistoryItem>(saved).source, "识别文本");
  EXPECT_EQ(std::get<HistoryItem>(saved).result, "恢复结果");
  EXPECT_TRUE(std::get<HistoryItem>(saved).audio.has_value());
}

TEST_F(HistoryRetryRun, TheRowRejectsWithTheErrorObject) {
  auto refused = app.call("retry_failed_history", R"({"historyId":"h1","signedParams":)" +
                                                      json::to_text(params()) + R"(,"serverSnapshot":[1,2]})");
  EXPECT_FALSE(refused->ok);
  EXPECT_NE(refused->json.find("serverSnapshot"), std::string::npos) << refused->json;
}

}  // namespace
}  // namespace velmora::history_retry
