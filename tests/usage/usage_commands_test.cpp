/*
 * Runs the usage commands against local servers and checks what is sent, when login cookies are
 * read or written, and which error comes back. The fixture holds a TLS server reached under a
 * production host name and a plain one reached by its own address. A call goes from the script's
 * variables to the chosen URL, then through the cookie read, the request, the cookie write and the
 * body check. Tests change the shared script, session or server answers between calls, so the
 * steps inside a test depend on their order.
 */
#include <gtest/gtest.h>

#include <condition_variable>

#include "env/deployment.h"
#include "realtime/service_error_print.h"
#include "tests/realtime/service_stand_in.h"
#include "tests/support/local_http_server.h"
#include "tests/support/test_ca.h"
#include "usage/usage_commands.h"

namespace {

using namespace velmora::usage;
using velmora::realtime::RealtimeTicketSignedParameters;
using velmora::realtime::testing::HostScript;
using velmora::realtime::testing::ScriptedLoginSession;
using velmora::test_support::LocalHttpServer;

// A success envelope whose data holds the six weekly fields. The command returns the data alone,
// without code and msg.
const char* kWeeklyAnswer =
    R"({"code":0,"msg":"","data":{"weeklyQuota":10,"usedChars":3,"remainingChars":7,"periodStart":"s","periodEnd":"e","nextResetAt":"n"}})";

// The cast to unsigned char is needed because toupper is undefined for negative char values.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(UsageHostTest, ProductionDomainOverHttpsOnly) {
  const std::string domain(velmora::env::deployment::production_service_domain);
  struct Case {
    std::string url;
    bool production;
  };
  // The host must be the domain itself or end in a dot plus the domain. That is why "evil" glued
  // to the front fails, as does the domain followed by another suffix. Port and letter case make
  // no difference, but the scheme has to be https.
  const Case cases[] = {
      {"https://" + domain + "/api", true},
      {"https://api." + domain + ":8443/api", true},
      {"HTTPS://API." + upper(domain) + "/api", true},
      {"http://api." + domain + "/api", false},
      {"https://evil" + domain + "/api", false},
      {"https://" + domain + ".evil.test/api", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_production_usage_url(c.url), c.production);
  }
}

// Member order matters: ca is initialised from host_name, so host_name must be declared first. The
// TLS server is created in SetUp, once the certificate authority is known to be usable.
class UsageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca.ok());
    tls = std::make_unique<LocalHttpServer>(LocalHttpServer::tls_options(ca));
    ASSERT_TRUE(tls->ok());
    ASSERT_TRUE(plain.ok());
    port = std::to_string(tls->port());
    http = velmora::state::HttpClient::create(std::chrono::seconds(5), {{host_name + ":" + port + ":127.0.0.1"}, ca.ca_file()})
               .value();
    use_production_domain("test");
    session.cookie_text = "sid=1";
    // Limit for a cookie read. The timeout step later delays the read by 200 ms to exceed it.
    session.deadline = std::chrono::milliseconds(150);
    serve(*tls, 200, kWeeklyAnswer);
    serve(plain, 200, kWeeklyAnswer);
  }

  // Replaces the whole variable map, so anything a test set earlier, such as NIMBRA_TEST_USER, is
  // gone afterwards.
  void use_production_domain(const std::string& profile) {
    script.variables = {{"NIMBRA_APP_ENV", "test"},
                        {"NIMBRA_SERVER_BASE_URL", "https://" + host_name + ":" + port},
                        {"NIMBRA_SERVER_PROFILE", profile}};
  }

  // The pattern covers both usage paths. Tests call this again to change the answer and rely on
  // the later call winning. Body is captured by value because the handler runs after serve has
  // returned, and Set-Cookie gives the session something to write.
  static void serve(LocalHttpServer& server, int status, std::string body) {
    server.get("/api/v1/usage/.*", [status, body](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_header("Set-Cookie", "sid=2");
      response.set_content(body, "application/json");
    });
  }

  // Built afresh for each command, so changes to the script's variables apply to the next call.
  velmora::realtime::ServiceHost host() {
    auto made = velmora::realtime::testing::make_host(script, http, session);
    made.timeouts.request = std::chrono::milliseconds(400);
    return made;
  }

  ServiceResult<std::string> weekly() { return get_weekly_usage(host(), RealtimeTicketSignedParameters{}); }

  // On success this returns a sentinel with status 9999, so a comparison fails with readable
  // output and no null pointer is followed. The reference may point into the result; use it within
  // the same expression or keep the result in a variable.
  static const ServiceCommandError& error_of(const ServiceResult<std::string>& result) {
    static const ServiceCommandError none{9999, "no error", "", false, ""};
    return velmora::realtime::service_error_of(result) ? *velmora::realtime::service_error_of(result) : none;
  }

  std::string host_name = "usage." + std::string(velmora::env::deployment::production_service_domain);
  velmora::test_support::TestCa ca{{host_name}};
  std::unique_ptr<LocalHttpServer> tls;
  LocalHttpServer plain;
  std::string port;
  HostScript script;
  ScriptedLoginSession session;
  velmora::state::HttpClient http = velmora::state::HttpClient::create(std::chrono::seconds(5)).value();
};

TEST_F(UsageCommands, OnTheProductionDomainCookiesTravelBothWays) {
  script.variables["NIMBRA_TEST_USER"] = "tester";
  auto result = weekly();
  ASSERT_FALSE(velmora::realtime::service_error_of(result)) << error_of(result).message;
  EXPECT_EQ(std::get<std::string>(result),
            R"({"weeklyQuota":10,"usedChars":3,"remainingChars":7,"periodStart":"s","periodEnd":"e","nextResetAt":"n"})");
  ASSERT_EQ(tls->request_count(), 1u);
  const auto sent = tls->requests().front();
  EXPECT_EQ(sent.path, "/api/v1/usage/weekly");
  EXPECT_EQ(sent.header("Accept"), "application/json");
  EXPECT_FALSE(sent.headers.contains("Content-Type"));
  EXPECT_EQ(sent.header("Cookie"), "sid=1");
  EXPECT_EQ(sent.header("X-Nimbra-User"), "tester");
  // The one write comes from the Set-Cookie header in the answer.
  EXPECT_EQ(session.writes.size(), 1u);

  // The server still sends the weekly record here, so the missing field shows that the statistics
  // command applies its own check.
  auto stats = get_speech_statistics(host(), RealtimeTicketSignedParameters{});
  EXPECT_EQ(tls->requests().back().path, "/api/v1/usage/speech-statistics");
  EXPECT_EQ(error_of(stats).message, "用量服务 data 格式无效：missing field `polishAsrChars`");
}

TEST_F(UsageCommands, OffTheProductionDomainNoCookies_AndProductionRefusesOtherHosts) {
  script.variables = velmora::realtime::testing::stand_in_variables(plain.base_url());
  EXPECT_FALSE(velmora::realtime::service_error_of(weekly()));
  ASSERT_EQ(plain.request_count(), 1u);
  EXPECT_FALSE(plain.requests().front().headers.contains("Cookie"));
  EXPECT_EQ(plain.requests().front().header("X-Nimbra-User"), "tester");
  EXPECT_TRUE(session.reads.empty());
  EXPECT_TRUE(session.writes.empty());

  // prod on a host outside the domain: refused before any cookie is read.
  script.variables = {{"NIMBRA_APP_ENV", "test"},
                      {"NIMBRA_SERVER_BASE_URL", "https://api.elsewhere.test"},
                      {"NIMBRA_SERVER_PROFILE", "prod"}};
  EXPECT_EQ(error_of(weekly()),
            (ServiceCommandError{0, "USAGE_CONFIG_INVALID",
                                 "生产环境的用量服务必须使用 " +
                                     std::string(velmora::env::deployment::production_service_domain) + " 域名。",
                                 false, ""}));
  EXPECT_TRUE(session.reads.empty());

  // prod on the domain: cookies, never the test user.
  use_production_domain("prod");
  EXPECT_FALSE(velmora::realtime::service_error_of(weekly()));
  EXPECT_FALSE(tls->requests().back().headers.contains("X-Nimbra-User"));

  // An unknown profile name is a configuration error; it does not fall back to a default.
  script.variables["NIMBRA_SERVER_PROFILE"] = "nope";
  EXPECT_EQ(error_of(weekly()).code, "USAGE_CONFIG_INVALID");
}

TEST_F(UsageCommands, ALoginChangeAtAnyPointGivesTheSessionChangedRejection) {
  const ServiceCommandError changed{0, "USAGE_CONFIG_INVALID", std::string(velmora::realtime::kSessionChangedText),
                                    false, ""};
  // Before sending (after the cookie read): nothing reaches the service.
  session.on_read_done = [this] { session.bump(); };
  EXPECT_EQ(error_of(weekly()), changed);
  EXPECT_EQ(tls->request_count(), 0u);
  session.on_read_done = nullptr;

  // In flight: no cookie written, no body read (the body would never end).
  tls->get("/api/v1/usage/weekly", [this](const httplib::Request&, httplib::Response& response) {
    session.bump();
    // Returning true without ever finishing keeps the body open, with one space every 50 ms.
    response.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      sink.write(" ", 1);
      return true;
    });
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(weekly()), changed);
  // A body that was read would end only at the client's 5 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(session.writes.empty());

  // During the body: a success or a refusal alike, the body is never checked.
  for (const char* body : {kWeeklyAnswer, "<html>not even json</html>"}) {
    serve(*tls, 200, body);
    // The bump now comes right after the cookie write, before the body is judged. The HTML body
    // would otherwise give a parse error, so getting the session error shows which check comes
    // first.
    session.on_write_done = [this] { session.bump(); };
    EXPECT_EQ(error_of(weekly()), changed);
  }
  session.on_write_done = nullptr;

  // A cookie read that times out ends the call before anything is sent.
  tls->clear_requests();
  // 200 ms against the 150 ms deadline. The request list was cleared above, so a count of zero
  // belongs to this call alone.
  session.read_delay = std::chrono::milliseconds(200);
  EXPECT_EQ(error_of(weekly()),
            (ServiceCommandError{0, "USAGE_CONFIG_INVALID", "[cookie_read_timeout] 读取登录 Cookie 超时，请重试。", false, ""}));
  EXPECT_EQ(tls->request_count(), 0u);
}

TEST_F(UsageCommands, TransportBodyAndRefusalErrors) {
  // The envelope says code 0, so the HTTP status decides, and the message becomes the
  // login-expired text.
  serve(*tls, 401, R"({"code":0,"msg":""})");
  EXPECT_EQ(error_of(weekly()),
            (ServiceCommandError{401, "USAGE_HTTP_401", std::string(velmora::realtime::login_expired_text()), false, ""}));
  EXPECT_EQ(session.recovery_calls, 0);  // no re-verification for usage

  // Ten bytes every 100 ms, until the offset passes 1000, would take about ten seconds, longer
  // than the client's limits.
  tls->get("/api/v1/usage/weekly", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset > 1000) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      sink.write("          ", 10);
      return true;
    });
  });
  auto slow = weekly();
  // The status line had already arrived, so this counts as a bad response with status 200, not as
  // a transport error.
  EXPECT_EQ(error_of(slow).code, "USAGE_RESPONSE_INVALID");
  EXPECT_EQ(error_of(slow).status, 200);
  EXPECT_TRUE(error_of(slow).message.starts_with("读取用量服务响应失败：timed out")) << error_of(slow).message;

  // With the server stopped no connection is possible; this error is marked retryable.
  tls->stop();
  auto gone = weekly();
  EXPECT_EQ(error_of(gone).code, "USAGE_TRANSPORT_ERROR");
  EXPECT_TRUE(error_of(gone).message.starts_with("无法连接用量服务："));
  EXPECT_TRUE(error_of(gone).retryable);
}

}  // namespace
