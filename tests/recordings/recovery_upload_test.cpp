// The recovery upload against an in-process stand-in of the speech service:
// what is sent, how each reply ends, and what the recording's metadata says
// afterwards.

#include "recordings/recovery_upload.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "recording_files.h"
#include "recordings/recovery_metadata.h"
#include "recordings/sha256.h"
#include "store/store_accounts.h"
#include "speech_service_fixture.h"

namespace velmora::recordings {
namespace {

namespace fs = std::filesystem;
using recordings_test::Gate;
using recordings_test::uuid;

const std::string kSession = "0000000a-0000-4000-8000-00000000005e";

std::string success_body(const std::string& session = kSession) {
  return R"({"code":0,"msg":"","data":{"sessionId":")" + session +
         R"(","rawAsrText":"原文","generation":{"generationId":"g-1","status":"COMPLETED","resultText":"结果"}}})";
}

class RecoveryUpload : public recordings_test::SpeechServiceTest {
 protected:
  void SetUp() override {
    SpeechServiceTest::SetUp();
    answer(200, success_body());
  }

  void answer(int status, std::string body, std::string type = "application/json") {
    SpeechServiceTest::answer("/api/v1/speech-sessions/.*/recover", status, std::move(body), std::move(type));
  }
  RecoveryRecordingPaths recording(int n, std::uintmax_t bytes, const std::string& state = "RECOVERY_PENDING",
                                   std::optional<std::string> session_id = kSession) {
    return SpeechServiceTest::recording(uuid(n), bytes, state, std::move(session_id));
  }
  RecoveryMetadata metadata(int n) { return load_recovery_metadata(recovery_metadata_path(uuid(n))).value(); }
  RecoveryOutcome upload(int n, RecoveryUploadOptions options = {}) {
    return upload_recovery_recording(app.core.app, host(), params(), uuid(n), options);
  }
  static HistoryRetryError error_of(const RecoveryOutcome& outcome) {
    if (const auto* error = std::get_if<HistoryRetryError>(&outcome)) return *error;
    return {9999, "(succeeded)", "", false};
  }
};

TEST_F(RecoveryUpload, StreamsTheRecordingWithItsHashAndKeyAndAnswersTheServicesResult) {
  const auto paths = recording(1, 64'000);
  const std::string key = metadata(1).recovery_idempotency_key;
  auto outcome = upload(1);
  ASSERT_TRUE(std::holds_alternative<RecoveryResult>(outcome)) << error_of(outcome).code << error_of(outcome).message;
  const RecoveryResult& result = std::get<RecoveryResult>(outcome);
  EXPECT_EQ(result, (RecoveryResult{kSession, "原文", {"g-1", "COMPLETED", "结果", false, 0}}));
  EXPECT_EQ(write_recovery_result_json(result),
            R"({"sessionId":")" + kSession +
                R"(","rawAsrText":"原文","generation":{"generationId":"g-1","status":"COMPLETED","resultText":"结果","isSensitive":false,"billedChars":0}})");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests.front();
  const std::string url = server.base_url() + "/api/v1/speech-sessions/" + kSession + "/recover";
  EXPECT_EQ(server.base_url() + sent.target, realtime::write_signed_params_query(params(), url));
  EXPECT_EQ(sent.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(sent.header("Content-Length"), "64000");
  EXPECT_EQ(sent.header("X-Idempotency-Key"), key);
  const std::string digest = sha256_hex_of_file(paths.pcm).value();
  EXPECT_EQ(sent.header("X-Audio-SHA256"), digest);
  EXPECT_EQ(sha256_hex(sent.body), digest);
  EXPECT_EQ(sent.header("Cookie"), "sid=1");
  EXPECT_EQ(sent.header("X-Nimbra-User"), "tester");
  ASSERT_EQ(session.writes.size(), 1u);

  RecoveryMetadata after = metadata(1);
  EXPECT_EQ(after.state, "RECOVERY_TEXT_COMPLETED");
  EXPECT_TRUE(after.terminal_received);
  EXPECT_EQ(after.retry_count, 1);
  EXPECT_EQ(after.complete_pcm_sha256, digest);
  EXPECT_EQ(after.captured_pcm_bytes, 64'000u);
  EXPECT_TRUE(fs::exists(paths.pcm));

  // A completed recording may be uploaded again, under the same key.
  ASSERT_TRUE(std::holds_alternative<RecoveryResult>(upload(1)));
  EXPECT_EQ(server.requests().back().header("X-Idempotency-Key"), key);
  EXPECT_EQ(metadata(1).retry_count, 2);
}

TEST_F(RecoveryUpload, EachReplyEndsInItsErrorAndState) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string type;
    HistoryRetryError expected;
    std::string state;
  } cases[] = {
      {"503 with the service's code", 503, R"({"code":1,"msg":"","data":{"errorCode":"X","retryable":false}})",
       "application/json", {503, "X", "录音恢复失败", false}, "RECOVERY_RETRY_WAIT"},
      {"502 HTML page", 502, "<html>bad gateway</html>", "text/html",
       {502, "RECOVERY_HTTP_502", "恢复接口返回了无效响应", true}, "RECOVERY_UPLOADING"},
      {"200 without data", 200, R"({"code":0,"data":null})", "application/json",
       {200, "RECOVERY_HTTP_200", "恢复结果为空", false}, "RECOVERY_UPLOADING"},
      {"200 without data, with a message", 200, R"({"code":0,"msg":"ok"})", "application/json",
       {200, "RECOVERY_HTTP_200", "ok", false}, "RECOVERY_UPLOADING"},
      {"200 without rawAsrText", 200,
       R"({"code":0,"data":{"sessionId":"s","generation":{"generationId":"g","status":"COMPLETED","resultText":"r"}}})",
       "application/json", {200, "RECOVERY_HTTP_200", "恢复结果字段不完整", false}, "RECOVERY_UPLOADING"},
      {"200 with a generation without resultText", 200,
       R"({"code":0,"data":{"sessionId":"s","rawAsrText":"t","generation":{"generationId":"g","status":"COMPLETED"}}})",
       "application/json", {200, "RECOVERY_HTTP_200", "恢复结果字段不完整", false}, "RECOVERY_UPLOADING"},
      {"409 with code 0", 409, R"({"code":0})", "application/json", {409, "RECOVERY_HTTP_409", "录音恢复失败", false},
       "RECOVERY_RETRY_WAIT"},
      {"200 with code 7", 200, R"({"code":7,"msg":" "})", "application/json",
       {200, "RECOVERY_HTTP_200", "录音恢复失败", false}, "RECOVERY_RETRY_WAIT"},
      {"a null msg", 200, R"({"code":0,"msg":null})", "application/json",
       {200, "RECOVERY_HTTP_200", "恢复接口返回了无效响应", false}, "RECOVERY_UPLOADING"},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.status, c.body, c.type);
    recording(n, 640);
    EXPECT_EQ(error_of(upload(n)), c.expected);
    EXPECT_EQ(metadata(n).state, c.state);
    EXPECT_EQ(metadata(n).retry_count, 1);
    ++n;
  }
  EXPECT_EQ(session.writes.size(), std::size(cases));
}

TEST_F(RecoveryUpload, RefusesWhatCannotBeUploadedWithoutSendingOrWriting) {
  struct Case {
    const char* name;
    std::uintmax_t bytes;
    std::string state;
    std::optional<std::string> session_id;
    HistoryRetryError expected;
  } cases[] = {
      {"still recording", 640, "RECORDING", kSession, {409, "RECOVERY_STATE_INVALID", "当前录音任务未进入完整音频恢复状态", false}},
      {"local only", 640, "LOCAL_RECORDING_ONLY", kSession, {409, "RECOVERY_STATE_INVALID", "当前录音任务未进入完整音频恢复状态", false}},
      {"empty", 0, "RECOVERY_PENDING", kSession, {0, "RECOVERY_HTTP_0", "本地录音文件为空、损坏或超过 10 分钟限制", true}},
      {"odd", 3, "RECOVERY_PENDING", kSession, {0, "RECOVERY_HTTP_0", "本地录音文件为空、损坏或超过 10 分钟限制", true}},
      {"over ten minutes", 19'200'002, "RECOVERY_PENDING", kSession, {0, "RECOVERY_HTTP_0", "本地录音文件为空、损坏或超过 10 分钟限制", true}},
      {"no session", 640, "NEED_USER_ACTION", std::nullopt, {0, "RECOVERY_HTTP_0", "本地录音缺少原 Session ID，无法恢复", true}},
      {"braced session", 640, "RECOVERY_PENDING", "{" + kSession + "}", {0, "RECOVERY_HTTP_0", "sessionId 无效", true}},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recording(n, c.bytes, c.state, c.session_id);
    const RecoveryMetadata before = metadata(n);
    EXPECT_EQ(error_of(upload(n)), c.expected);
    EXPECT_EQ(metadata(n), before);
    ++n;
  }
  EXPECT_EQ(error_of(upload(99)), (HistoryRetryError{0, "RECOVERY_HTTP_0", "本地录音任务不存在", true}));
  auto wrong = params();
  wrong.sign = " ";
  EXPECT_EQ(error_of(upload_recovery_recording(app.core.app, host(), wrong, uuid(1))).code, "TICKET_SIGNATURE_INVALID");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(RecoveryUpload, UploadsExactlyTenMinutesAndKeepsTheCountAt255) {
  recording(1, 19'200'000);
  RecoveryMetadata at_limit = metadata(1);
  at_limit.retry_count = 255;
  ASSERT_TRUE(write_recovery_metadata(recovery_metadata_path(uuid(1)), at_limit).has_value());
  ASSERT_TRUE(std::holds_alternative<RecoveryResult>(upload(1)));
  EXPECT_EQ(server.requests().front().header("Content-Length"), "19200000");
  EXPECT_EQ(server.requests().front().body.size(), 19'200'000u);
  EXPECT_EQ(metadata(1).retry_count, 255);
}

TEST_F(RecoveryUpload, ASecondUploadOfTheSameRecordingFailsAtOnceWhileTheFirstRuns) {
  server.post("/api/v1/speech-sessions/.*/recover", [&](const httplib::Request&, httplib::Response& response) {
    reply.wait();
    response.set_content(success_body(), "application/json");
  });
  recording(1, 640);
  RecoveryOutcome first;
  std::thread running([&] { first = upload(1); });
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(10)));
  EXPECT_EQ(error_of(upload(1)), (HistoryRetryError{409, "RECOVERY_IN_PROGRESS", "录音恢复正在进行中", true}));
  reply.release();
  running.join();
  EXPECT_TRUE(std::holds_alternative<RecoveryResult>(first));
  EXPECT_TRUE(std::holds_alternative<RecoveryResult>(upload(1)));
}

TEST_F(RecoveryUpload, AnAccountSwitchDuringTheUploadDropsTheResult) {
  server.post("/api/v1/speech-sessions/.*/recover", [&](const httplib::Request&, httplib::Response& response) {
    app.sign_in("u1");
    response.set_content(success_body(), "application/json");
  });
  recording(1, 640);
  EXPECT_EQ(error_of(upload(1)), (HistoryRetryError{409, "ACCOUNT_SESSION_CHANGED", "账号已切换，已停止当前录音恢复", false}));
  app.sign_out();
  EXPECT_EQ(metadata(1).state, "RECOVERY_UPLOADING");
}

TEST_F(RecoveryUpload, ARecordingDiscardedDuringTheUploadStaysGone) {
  const auto paths = recording(1, 640);
  server.post("/api/v1/speech-sessions/.*/recover", [&](const httplib::Request&, httplib::Response& response) {
    fs::remove_all(paths.pcm.parent_path());
    response.set_content(success_body(), "application/json");
  });
  EXPECT_TRUE(std::holds_alternative<RecoveryResult>(upload(1)));
  EXPECT_FALSE(fs::exists(paths.pcm.parent_path()));

  const auto again = recording(2, 640);
  server.post("/api/v1/speech-sessions/.*/recover", [&](const httplib::Request&, httplib::Response& response) {
    fs::remove(again.pcm);
    fs::remove(again.metadata);
    response.status = 503;
    response.set_content(R"({"code":1})", "application/json");
  });
  EXPECT_EQ(error_of(upload(2)).code, "RECOVERY_HTTP_503");
  EXPECT_FALSE(fs::exists(again.metadata));
}

TEST_F(RecoveryUpload, ATransportFailureLeavesTheRecordingUploading) {
  server.post("/api/v1/speech-sessions/.*/recover", [&](const httplib::Request&, httplib::Response& response) {
    reply.wait();
    response.set_content(success_body(), "application/json");
  });
  recording(1, 640);
  RecoveryUploadOptions quick;
  quick.timeout = std::chrono::milliseconds(300);
  const HistoryRetryError failed = error_of(upload(1, quick));
  reply.release();
  EXPECT_EQ(failed.code, "RECOVERY_HTTP_0");
  EXPECT_TRUE(failed.message.starts_with("恢复录音上传失败：")) << failed.message;
  EXPECT_TRUE(failed.retryable);
  EXPECT_EQ(metadata(1).state, "RECOVERY_UPLOADING");
  EXPECT_EQ(metadata(1).retry_count, 1);
}

TEST_F(RecoveryUpload, CookieFailuresComeWithTheAccountModulesText) {
  recording(1, 640);
  session.read_error = "[cookie_read_timeout] 读取登录 Cookie 超时，请重试。";
  EXPECT_EQ(error_of(upload(1)),
            (HistoryRetryError{0, "RECOVERY_HTTP_0", "[cookie_read_timeout] 读取登录 Cookie 超时，请重试。", true}));
  session.read_error.reset();
  session.write_delay = session.deadline;
  answer(502, "{\"code\":1}");
  EXPECT_EQ(error_of(upload(1)),
            (HistoryRetryError{502, "RECOVERY_HTTP_502", "[cookie_write_timeout] 写入登录 Cookie 超时，请重试。", true}));
}

}  // namespace
}  // namespace velmora::recordings
