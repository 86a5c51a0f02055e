#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "env/deployment.h"
#include "realtime/realtime_service.h"
#include "realtime/service_error_print.h"
#include "tests/realtime/service_stand_in.h"
#include "tests/support/gate.h"
#include "tests/support/local_http_server.h"
#include "tests/support/test_ca.h"

namespace {

using namespace velmora::realtime;
using velmora::realtime::testing::HostScript;
using velmora::realtime::testing::ScriptedLoginSession;
using velmora::test_support::LocalHttpServer;
using velmora::test_support::RecordedRequest;

std::string ticket_answer(const std::string& ticket = "t-1") {
  return R"({"code":0,"msg":"ok","data":{"websocketUrl":"wss://rt.example/ws?ticket=)" + ticket +
         R"(","ticket":")" + ticket + R"(","ticketExpiresAt":"2026-01-01T00:00:00Z","protocolVersion":1,)"
         R"("connectionPolicy":{"heartbeatIntervalMs":1,"heartbeatTimeoutMs":2,"idleTimeoutMs":3,"maxLifetimeMs":4},)"
         R"("audioPolicy":{"encoding":"PCM_S16LE","sampleRateHz":16000,"channels":1,"recommendedFrameDurationMs":40,)"
         R"("maxAudioFrameBytes":1280,"maxRecordingDurationMs":300000,"maxAudioBytes":9600000},)"
         R"("limits":{"maxActiveRecordings":1,"maxInFlightGenerations":2}}})";
}

const char* kAuthRequired = R"({"code":401,"msg":"","data":{"errorCode":"AUTH_REQUIRED","traceId":"tr-9"}})";

using velmora::test_support::Gate;

class TicketService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    script.variables = velmora::realtime::testing::stand_in_variables(server.base_url());
    session.cookie_text = "sid=1; uid=2";
    session.deadline = std::chrono::milliseconds(150);
    answer(200, ticket_answer());
  }

  void answer(int status, std::string body) {
    server.post("/api/v1/realtime/tickets", [status, body](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_header("Set-Cookie", "sid=2; Path=/");
      response.set_content(body, "application/json");
    });
  }

  ServiceHost host() {
    ServiceHost made = velmora::realtime::testing::make_host(script, http, session);
    made.timeouts.request = std::chrono::milliseconds(400);
    return made;
  }

  RealtimeTicketSignedParameters params() {
    return sign_with_keys(assemble_signing_context("abc", "1.1.0", "1920x1080", "direct"), "kid", "secret",
                          1'700'000'000'000ULL);
  }

  ServiceResult<std::string> call() { return get_realtime_ticket(host(), params()); }

  // Holds a stand-in's reply for a test. It lives as long as the server, whose stop joins the
  // handler threads: a reply the client gave up on may still be waiting on it after the test body.
  Gate gate;
  LocalHttpServer server;
  HostScript script;
  ScriptedLoginSession session;
  velmora::state::HttpClient http = velmora::state::HttpClient::create(std::chrono::seconds(30)).value();
};

const ServiceCommandError& error_of(const ServiceResult<std::string>& result) {
  static const ServiceCommandError none{9999, "no error", "", false, ""};
  return service_error_of(result) ? *service_error_of(result) : none;
}

TEST_F(TicketService, SendsTheSignedQueryHeadersCookieAndBody_AndWritesCookiesBack) {
  auto result = call();
  ASSERT_FALSE(service_error_of(result)) << error_of(result).message;
  const auto ticket_info = nlohmann::json::parse(std::get<std::string>(result));
  EXPECT_EQ(ticket_info["ticketInfo"]["ticket"], "t-1");
  EXPECT_EQ(ticket_info["ticketInfo"]["capabilities"]["segmentResumeV1"], false);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& sent = requests.front();
  const std::string url = server.base_url() + "/api/v1/realtime/tickets";
  EXPECT_EQ(server.base_url() + sent.target, write_signed_params_query(params(), url));
  EXPECT_EQ(sent.header("Accept"), "application/json");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Cookie"), "sid=1; uid=2");
  EXPECT_EQ(sent.header("X-Nimbra-User"), "tester");
  EXPECT_EQ(sent.body, R"({"protocolVersion":1,"capabilities":{"generationStreaming":true,"segmentResumeV1":true}})");

  ASSERT_EQ(session.reads.size(), 1u);
  EXPECT_EQ(session.reads.front(), url);
  ASSERT_EQ(session.writes.size(), 1u);
  EXPECT_EQ(session.writes.front().url, write_signed_params_query(params(), url));
  bool cookie_seen = false;
  for (const auto& [name, value] : session.writes.front().headers) cookie_seen |= name == "Set-Cookie";
  EXPECT_TRUE(cookie_seen);
  ASSERT_EQ(script.info.size(), 1u);
  EXPECT_EQ(script.info.front(),
            "[realtime] ticket acquired protocolVersion=1 maxRecordingDurationMs=300000 maxAudioBytes=9600000");

  // No cookie text and no test user: neither header goes out.
  session.cookie_text.reset();
  script.variables.erase("NIMBRA_TEST_USER");
  server.clear_requests();
  ASSERT_FALSE(service_error_of(call()));
  EXPECT_FALSE(server.requests().front().headers.contains("Cookie"));
  EXPECT_FALSE(server.requests().front().headers.contains("X-Nimbra-User"));
}

TEST_F(TicketService, NothingIsSentWhenTheConfigurationOrTheSignedParametersFail) {
  script.variables["NIMBRA_SERVER_PROFILE"] = "staging";
  auto config = call();
  EXPECT_EQ(error_of(config).code, "REALTIME_CONFIG_INVALID");
  EXPECT_EQ(error_of(config).message, "NIMBRA_SERVER_PROFILE 无效：staging，仅支持 local、test、prod。");
  EXPECT_EQ(error_of(config).status, 0);
  script.variables["NIMBRA_SERVER_PROFILE"] = "local";

  script.screen = "2560x1440";  // the display changed since the page fetched the context
  EXPECT_EQ(error_of(call()).code, "TICKET_SIGNATURE_INVALID");
  script.screen = "1920x1080";

  script.device_id.reset();
  EXPECT_EQ(error_of(call()), (ServiceCommandError{0, "REALTIME_CONFIG_INVALID", "store cannot be saved", false, ""}));
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(session.reads.empty());
}

TEST_F(TicketService, OneRecoveryAfterAnExpiredLogin) {
  struct Case {
    const char* what;
    SessionRecoveryOutcome outcome;
    std::size_t requests;
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {"confirmed", {SessionRecovery::confirmed, ""}, 2, nullptr},
      {"signed out", {SessionRecovery::signed_out, ""}, 1,
       "[account][realtime-auth-required] account-state=signed-out cachedLogin=false"},
      {"pending", {SessionRecovery::pending, ""}, 1,
       "[account][realtime-auth-required] account-state=preserved verification=pending cachedLogin=false"},
      {"failed", {SessionRecovery::failed, "boom"}, 1,
       "[account][realtime-auth-required] account-state=preserved verification=failed cachedLogin=false error=boom"},
  };
  script.cached_login = false;
  answer(401, kAuthRequired);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.clear_requests();
    script.warnings.clear();
    script.info.clear();
    session.recovery_calls = 0;
    session.recoveries = {c.outcome};
    auto result = call();
    // The first (or, confirmed, the second) request's own error comes back.
    EXPECT_EQ(error_of(result), (ServiceCommandError{401, "AUTH_REQUIRED", std::string(login_expired_text()), false, "tr-9"}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests);
    if (requests.size() == 2) {
      EXPECT_EQ(requests[0].target, requests[1].target);  // same time and signature
    }
    EXPECT_EQ(session.recovery_calls, 1);
    if (c.warning != nullptr) {
      ASSERT_EQ(script.warnings.size(), 1u);
      EXPECT_EQ(script.warnings.front(), c.warning);
    } else {
      EXPECT_EQ(script.info, std::vector<std::string>{"[account][realtime-auth-required] account-state=verified retry=ticket"});
    }
  }

  // The recovery's cookies are picked up by the second request.
  server.clear_requests();
  session.recovery_calls = 0;
  session.recoveries = {{SessionRecovery::confirmed, ""}};
  session.on_recovery = [this] {
    session.cookie_text = "sid=renewed";
    answer(200, ticket_answer());
  };
  EXPECT_FALSE(service_error_of(call()));
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[1].header("Cookie"), "sid=renewed");
}

TEST_F(TicketService, RecoveryFollowsStatus401OrTheExactCode) {
  struct Case {
    int status;
    std::string body;
    bool recovers;
  };
  const Case cases[] = {
      {401, "<html>login</html>", true},
      {403, R"({"code":403,"data":{"errorCode":"AUTH_REQUIRED"}})", true},
      {403, R"({"code":403,"data":{"errorCode":"auth_required"}})", false},
      {200, R"({"code":401,"msg":""})", true},
      {503, "busy", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    answer(c.status, c.body);
    session.recovery_calls = 0;
    session.recoveries = {{SessionRecovery::pending, ""}};
    (void)call();
    EXPECT_EQ(session.recovery_calls, c.recovers ? 1 : 0);
  }
}

TEST_F(TicketService, CookieStepsAndTheAccountGuard) {
  // A cookie read past its deadline: nothing is sent.
  session.read_delay = std::chrono::milliseconds(200);
  EXPECT_EQ(error_of(call()),
            (ServiceCommandError{0, "REALTIME_CONFIG_INVALID", "[cookie_read_timeout] 读取登录 Cookie 超时，请重试。", false, ""}));
  EXPECT_EQ(server.request_count(), 0u);
  session.read_delay = std::chrono::milliseconds(0);

  // Signed in anew before sending: the cookie read refuses.
  session.on_read_start = [this] { session.bump(); };
  EXPECT_EQ(error_of(call()).message, kSessionChangedText);
  EXPECT_EQ(server.request_count(), 0u);
  session.on_read_start = nullptr;

  // Signed in anew while the request is in flight: the write-back refuses.
  server.post("/api/v1/realtime/tickets", [this](const httplib::Request&, httplib::Response& response) {
    session.bump();
    response.set_content(ticket_answer(), "application/json");
  });
  EXPECT_EQ(error_of(call()), (ServiceCommandError{0, "REALTIME_CONFIG_INVALID", std::string(kSessionChangedText), false, ""}));
  EXPECT_TRUE(session.writes.empty());

  // During the body, the ticket is not affected.
  answer(200, ticket_answer());
  session.on_write_done = [this] { session.bump(); };
  EXPECT_FALSE(service_error_of(call()));
  session.on_write_done = nullptr;

  // A write-back past its deadline loses the answer.
  session.write_delay = std::chrono::milliseconds(200);
  EXPECT_EQ(error_of(call()).message, "[cookie_write_timeout] 写入登录 Cookie 超时，请重试。");
}

TEST_F(TicketService, AStalledHeadAndASlowBodyEndAsTheirOwnErrors) {
  server.post("/api/v1/realtime/tickets", [&](const httplib::Request&, httplib::Response& response) {
    gate.wait();
    response.set_content(ticket_answer(), "application/json");
  });
  auto stalled = call();
  gate.release();
  EXPECT_EQ(error_of(stalled).code, "TICKET_TRANSPORT_ERROR");
  EXPECT_TRUE(error_of(stalled).message.starts_with("无法连接实时语音服务：timed out")) << error_of(stalled).message;
  EXPECT_TRUE(error_of(stalled).retryable);

  server.post("/api/v1/realtime/tickets", [](const httplib::Request&, httplib::Response& response) {
    response.status = 200;
    response.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset > 1000) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      sink.write("          ", 10);
      return true;
    });
  });
  auto slow = call();
  EXPECT_EQ(error_of(slow).code, "TICKET_RESPONSE_INVALID");
  EXPECT_EQ(error_of(slow).status, 200);
  EXPECT_TRUE(error_of(slow).message.starts_with("读取实时语音服务响应失败：")) << error_of(slow).message;

  // Nobody listening: a transport error.
  server.stop();
  EXPECT_EQ(error_of(call()).code, "TICKET_TRANSPORT_ERROR");
}

TEST_F(TicketService, ProductionHostOverTlsNeverCarriesTheTestUser) {
  const std::string host_name(velmora::env::deployment::production_service_host);
  velmora::test_support::TestCa ca({host_name});
  ASSERT_TRUE(ca.ok());
  LocalHttpServer tls(LocalHttpServer::tls_options(ca));
  ASSERT_TRUE(tls.ok());
  tls.post("/api/v1/realtime/tickets", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(ticket_answer(), "application/json");
  });
  const std::string port = std::to_string(tls.port());
  http = velmora::state::HttpClient::create(std::chrono::seconds(5),
                                            {{host_name + ":" + port + ":127.0.0.1"}, ca.ca_file()})
             .value();
  // A custom https address on the production host makes the profile prod and drops the test user.
  script.settings = {true, "https://" + host_name + ":" + port, ""};
  auto result = call();
  ASSERT_FALSE(service_error_of(result)) << error_of(result).message;
  ASSERT_EQ(tls.request_count(), 1u);
  EXPECT_FALSE(tls.requests().front().headers.contains("X-Nimbra-User"));
  EXPECT_EQ(tls.requests().front().header("Cookie"), "sid=1; uid=2");
  // With a custom WebSocket address the ticket's address must match it.
  script.settings.realtime_websocket_url = "wss://rt.example/other";
  EXPECT_EQ(error_of(call()).message, "Ticket 返回的 WebSocket 地址与测试模式配置不一致。");
}

TEST_F(TicketService, SigningContextCommandAndTheHostSigner) {
  auto context = signing_context_for_ui(host());
  ASSERT_FALSE(service_error_of(context));
  EXPECT_EQ(std::get<std::string>(context),
            write_signing_context_json(assemble_signing_context("abc", "1.1.0", "1920x1080", "direct")));
  // Test mode off: malformed custom addresses change nothing.
  script.settings = {false, "not a url", "::"};
  EXPECT_FALSE(service_error_of(signing_context_for_ui(host())));
  script.settings = {true, "ftp://x", ""};
  EXPECT_EQ(error_of(signing_context_for_ui(host())),
            (ServiceCommandError{0, "REALTIME_CONFIG_INVALID", "自定义服务地址必须是完整的 HTTP 或 HTTPS 地址。", false, ""}));
  script.settings = {true, "http://127.0.0.1:9", ""};
  auto local = current_server_config(host());
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local.value().profile, velmora::env::ServerProfile::local);
  EXPECT_EQ(local.value().base_url, "http://127.0.0.1:9");

  // The host signer: fresh keys and time per call, the same digest within a millisecond.
  script.variables["VITE_NIMBRA_SERVER_KEY_ID"] = "kid";
  script.variables["VITE_NIMBRA_SERVER_SECRET_KEY"] = "secret";
  auto first = sign_service_request(host());
  auto second = sign_service_request(host());
  ASSERT_FALSE(service_error_of(first)) << service_error_of(first)->message;
  EXPECT_EQ(std::get<RealtimeTicketSignedParameters>(first), std::get<RealtimeTicketSignedParameters>(second));
  EXPECT_EQ(std::get<RealtimeTicketSignedParameters>(first), params());
  script.now_ms = 1'700'000'000'001ULL;
  EXPECT_NE(std::get<RealtimeTicketSignedParameters>(sign_service_request(host())).sign,
            std::get<RealtimeTicketSignedParameters>(first).sign);
  script.variables.erase("VITE_NIMBRA_SERVER_SECRET_KEY");
  auto unsigned_request = sign_service_request(host());
  ASSERT_TRUE(service_error_of(unsigned_request));
  EXPECT_EQ(*service_error_of(unsigned_request),
            (ServiceCommandError{0, "REALTIME_CONFIG_INVALID", "实时语音服务签名配置缺失。", false, ""}));
  script.variables["VITE_NIMBRA_SERVER_SECRET_KEY"] = "secret";
  script.device_id.reset();
  ASSERT_TRUE(service_error_of(sign_service_request(host())));
  EXPECT_EQ(service_error_of(sign_service_request(host()))->message, "store cannot be saved");
  script.device_id = "abc";
  const auto fields = signing_context_query_fields(host(), "dev-2");
  EXPECT_EQ(fields.front(), (std::pair<std::string, std::string>{"abtest", std::to_string(abtest_bucket("dev-2"))}));
  EXPECT_EQ(fields.size(), 12u);
}

}  // namespace
