/*
 * Checks how the target language request treats hosts, cookies and answers. Two tests call the URL
 * check and the text writers directly; the fixture's tests send real requests to a local server,
 * with scripted variables and a scripted login session. One runs against an untrusted plain HTTP
 * address, the other over TLS under the production host's name, so that both sides of the cookie
 * rule are seen.
 */
#include <gtest/gtest.h>

#include "env/deployment.h"
#include "target_languages/target_languages.h"
#include "tests/realtime/service_stand_in.h"
#include "tests/support/local_http_server.h"
#include "tests/support/test_ca.h"

namespace {

using namespace velmora::target_languages;
using velmora::realtime::RealtimeTicketSignedParameters;
using velmora::realtime::testing::HostScript;
using velmora::realtime::testing::ScriptedLoginSession;
using velmora::test_support::LocalHttpServer;

const std::string kProductionHost(velmora::env::deployment::production_service_host);

// Upper-case letters, a port, a query and a fragment do not cost a host its trust. A subdomain,
// plain http and the loopback address do, so the whole host name has to match.
TEST(TrustedServiceUrl, OnlyTheThreeHostsOverHttps) {
  const std::pair<std::string, bool> cases[] = {
      {"https://" + kProductionHost + "/x", true},
      {"https://API.VELMORA.EXAMPLE:8443/x?q#f", true},
      {"https://" + std::string(velmora::env::deployment::development_service_host), true},
      {"https://" + std::string(velmora::env::deployment::test_service_host) + "/", true},
      {"https://sub." + kProductionHost + "/x", false},
      {"http://" + kProductionHost + "/x", false},
      {"not a url", false},
      {"https://127.0.0.1/x", false},
  };
  for (const auto& [url, trusted] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(is_trusted_service_url(url), trusted);
  }
}

TEST(TargetLanguageRefusals, MessagesOfNon2xxAnswers) {
  // The server's message is quoted as it came, blanks included, with the status and the error code
  // behind it.
  EXPECT_EQ(refusal_message(403, R"({"msg":" 无权限 ","data":{"errorCode":"FORBIDDEN"}})"), " 无权限 （HTTP 403，FORBIDDEN）。");
  // Blanks alone, here two spaces and an ideographic one, count as no message, so the general text
  // takes over.
  EXPECT_EQ(refusal_message(500, R"({"msg":"  \u3000"})"), "目标语言接口请求失败（HTTP 500）。");
  // An error code that is not a string is left out, while the message is still used.
  EXPECT_EQ(refusal_message(502, R"({"msg":"m","data":{"errorCode":7}})"), "m（HTTP 502）。");
  EXPECT_EQ(refusal_message(404, R"([1,2])"), "目标语言接口请求失败（HTTP 404）。");
  EXPECT_EQ(write_language_picker_open_payload({"en", "main", "recorder \"bar\""}),
            R"({"targetLanguage":"en","sourceWindow":"main","surface":"recorder \"bar\""})");
  EXPECT_EQ(write_language_picker_open_payload({}), R"({"targetLanguage":"","sourceWindow":"","surface":""})");
}

class TargetLanguages : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests can rely on a working
  // server and its address in the variables.
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    script.variables = velmora::realtime::testing::stand_in_variables(server.base_url());
    session.cookie_text = "sid=1";
    answer(server, 200, R"({"code":0,"data":{"languages":[{"code":"en"}]}})");
  }

  // Each answer also sets a cookie, so that session.writes shows whether the caller took it. The
  // status and body are captured by value because the handler runs after this function has
  // returned. Calling it again on the same server changes the answer for the next request.
  static void answer(LocalHttpServer& on, int status, std::string body) {
    on.get("/api/v1/translation/target-languages", [status, body](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_header("Set-Cookie", "sid=2");
      response.set_content(body, "application/json");
    });
  }

  // Builds the host anew from the current script, client and session, so a test changes these
  // members and simply calls again.
  Result<std::string> call() {
    auto host = velmora::realtime::testing::make_host(script, http, session);
    return get_target_languages(host, RealtimeTicketSignedParameters{});
  }

  LocalHttpServer server;
  HostScript script;
  ScriptedLoginSession session;
  velmora::state::HttpClient http = velmora::state::HttpClient::create(std::chrono::seconds(5)).value();
};

TEST_F(TargetLanguages, UntrustedHostGetsItsAnswerWithoutCookies) {
  auto result = call();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result.value(), R"({"code":0,"data":{"languages":[{"code":"en"}]}})");
  ASSERT_EQ(server.request_count(), 1u);
  // The session does have a cookie, "sid=1", so its absence here shows that it was held back; the
  // empty reads below show that it was not even asked for.
  EXPECT_FALSE(server.requests().front().headers.contains("Cookie"));
  EXPECT_EQ(server.requests().front().header("Accept"), "application/json");
  EXPECT_EQ(server.requests().front().header("X-Nimbra-User"), "tester");
  EXPECT_TRUE(session.reads.empty());
  EXPECT_TRUE(session.writes.empty());

  // A 200 whose envelope reports an error still resolves with the document.
  answer(server, 200, R"({"code":5,"msg":"x"})");
  EXPECT_EQ(call().value(), R"({"code":5,"msg":"x"})");
  answer(server, 403, R"({"msg":"M","data":{"errorCode":"C"}})");
  EXPECT_EQ(call().error().message, "M（HTTP 403，C）。");
  // A body that is not JSON is reported as unreadable data, not as a refusal with HTTP 502.
  answer(server, 502, "<html>bad gateway</html>");
  EXPECT_TRUE(call().error().message.starts_with("目标语言服务返回了无法识别的数据：")) << call().error().message;

  // The address is still the local server's plain HTTP one, which the "prod" profile refuses.
  script.variables["NIMBRA_SERVER_PROFILE"] = "prod";
  EXPECT_EQ(call().error().message, "测试和生产环境的实时语音服务必须使用 HTTPS。");
  script.variables.erase("NIMBRA_TEST_USER");
  // HTTPS alone is not enough: a host outside the registered domain is refused as well, still
  // without reading a cookie.
  script.variables["NIMBRA_SERVER_BASE_URL"] = "https://elsewhere.test";
  EXPECT_EQ(call().error().message, "生产环境的目标语言服务必须使用指定的 " +
                                        std::string(velmora::env::deployment::registered_service_domain) + " 服务域名。");
  EXPECT_TRUE(session.reads.empty());

  // Back on the "local" profile the address is accepted again, so the call gets as far as
  // connecting and fails there, as nothing listens any more.
  server.stop();
  script.variables["NIMBRA_SERVER_PROFILE"] = "local";
  script.variables["NIMBRA_SERVER_BASE_URL"] = server.base_url();
  EXPECT_TRUE(call().error().message.starts_with("无法连接目标语言服务："));
}

TEST_F(TargetLanguages, TrustedHostExchangesTheLoginCookies) {
  // The certificate must carry the production name, since the client checks it against the host in
  // the URL.
  velmora::test_support::TestCa ca({kProductionHost});
  ASSERT_TRUE(ca.ok());
  LocalHttpServer tls(LocalHttpServer::tls_options(ca));
  ASSERT_TRUE(tls.ok());
  answer(tls, 200, R"([{"code":"ja"}])");
  const std::string port = std::to_string(tls.port());
  http = velmora::state::HttpClient::create(std::chrono::seconds(5), {{kProductionHost + ":" + port + ":127.0.0.1"}, ca.ca_file()})
             .value();
  script.variables = {{"NIMBRA_APP_ENV", "test"},
                      {"NIMBRA_SERVER_BASE_URL", "https://" + kProductionHost + ":" + port},
                      {"NIMBRA_SERVER_PROFILE", "prod"}};
  auto result = call();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(tls.requests().front().header("Cookie"), "sid=1");
  // The answer's Set-Cookie was handed back to the session, once.
  EXPECT_EQ(session.writes.size(), 1u);

  // When the login cookies cannot be read, the call fails with the session's own message,
  // unchanged.
  session.read_error = "[login_view_missing] 登录窗口不存在。";
  EXPECT_EQ(call().error().message, "[login_view_missing] 登录窗口不存在。");
}

}  // namespace
