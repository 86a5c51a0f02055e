/*
 * Runs the configuration checks on values held in memory, without files or process variables. Most
 * tests are tables: a row gives the values and an Outcome, and run_cases() passes each row to one
 * check and compares what comes back. Success and failure share one text form, so a table can pin
 * both the accepted value and the exact message shown to the user.
 */
#include <gtest/gtest.h>

#include <functional>

#include "env/deployment.h"
#include "env/env.h"

namespace {

using namespace velmora::env;
namespace deployment = velmora::env::deployment;

// Puts all entries into a single layer, so no stacking affects the result; a test that needs two
// layers pushes the second one itself.
EnvValues values_of(std::initializer_list<std::pair<const char*, const char*>> entries) {
  EnvLayer layer;
  for (const auto& [key, value] : entries) layer.set(key, value);
  EnvValues values;
  values.push(std::move(layer));
  return values;
}

// A check run on one set of values: its result as text, or its message.
struct Outcome {
  // Compared together with the text, so that an error message can never pass for an accepted
  // value.
  bool ok;
  std::string text;
};

// Callers must name T: it cannot be deduced from a lambda passed for the std::function parameter.
// Once T is given, the lambda converts as usual.
template <typename T>
Outcome outcome_of(const Result<T>& result, const std::function<std::string(const T&)>& show) {
  if (!result.has_value()) return {false, result.error().message};
  return {true, show(result.value())};
}

struct CheckCase {
  const char* name;
  EnvValues values;
  Outcome expected;
};

// Uses EXPECT and not ASSERT, so a failing row does not hide the rows after it; the trace adds the
// row's name to the failure.
void run_cases(const std::vector<CheckCase>& cases, const std::function<Outcome(const EnvValues&)>& check) {
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = check(c.values);
    EXPECT_EQ(got.ok, c.expected.ok);
    EXPECT_EQ(got.text, c.expected.text);
  }
}

TEST(CheckAccountServiceUrl, Rules) {
  run_cases(
      {
          {"trailing slash removed", values_of({{"VITE_TARN_URL", " https://acc.example/ "}}),
           {true, "https://acc.example"}},
          {"address value kept, not the parser's rewriting", values_of({{"VITE_TARN_URL", "HTTP://ACC.example:80"}}),
           {true, "HTTP://ACC.example:80"}},
          {"single slash is missing", values_of({{"VITE_TARN_URL", "/"}}),
           {false, "账号服务未配置，请设置 VITE_TARN_URL。"}},
          {"missing", values_of({}), {false, "账号服务未配置，请设置 VITE_TARN_URL。"}},
          {"unparsable", values_of({{"VITE_TARN_URL", "https://exa mple.com"}}),
           {false, "VITE_TARN_URL 无效：Bad hostname"}},
          {"other scheme", values_of({{"VITE_TARN_URL", "ftp://acc.example"}}),
           {false, "VITE_TARN_URL 必须是完整的 HTTP 或 HTTPS 地址。"}},
          {"no host", values_of({{"VITE_TARN_URL", "mailto:acc"}}),
           {false, "VITE_TARN_URL 必须是完整的 HTTP 或 HTTPS 地址。"}},
          {"bare question mark", values_of({{"VITE_TARN_URL", "https://acc.example?"}}),
           {false, "VITE_TARN_URL 不能包含查询参数或锚点。"}},
          {"bare number sign", values_of({{"VITE_TARN_URL", "https://acc.example#"}}),
           {false, "VITE_TARN_URL 不能包含查询参数或锚点。"}},
      },
      [](const EnvValues& values) {
        return outcome_of<std::string>(check_account_service_url(values), [](const std::string& s) { return s; });
      });
}

TEST(CheckLoginPageUrl, Rules) {
  run_cases(
      {
          {"built-in form", values_of({{"NIMBRA_LOGIN_PAGE_URL", "https://l.example/login/index.html#/"}}),
           {true, "https://l.example/login/index.html#/"}},
          {"bare question mark allowed", values_of({{"NIMBRA_LOGIN_PAGE_URL", "https://l.example/?"}}),
           {true, "l.example"}},
          {"missing", values_of({}), {false, "登录页未配置，请设置 NIMBRA_LOGIN_PAGE_URL。"}},
          {"unparsable", values_of({{"NIMBRA_LOGIN_PAGE_URL", "https://"}}),
           {false, "NIMBRA_LOGIN_PAGE_URL 无效：No host part in the URL"}},
          {"user name", values_of({{"NIMBRA_LOGIN_PAGE_URL", "https://me@l.example/"}}),
           {false, "NIMBRA_LOGIN_PAGE_URL 必须是完整且不含凭据的 HTTPS 地址。"}},
          {"empty user, password", values_of({{"NIMBRA_LOGIN_PAGE_URL", "https://:pw@l.example/"}}),
           {false, "NIMBRA_LOGIN_PAGE_URL 必须是完整且不含凭据的 HTTPS 地址。"}},
          {"plain http", values_of({{"NIMBRA_LOGIN_PAGE_URL", "http://l.example/"}}),
           {false, "NIMBRA_LOGIN_PAGE_URL 必须是完整且不含凭据的 HTTPS 地址。"}},
      },
      [](const EnvValues& values) {
        // Shows the full address when it has a fragment and the host otherwise, so the table
        // checks both fields of the parsed result: the first row proves that "#/" survives, the
        // second reads the host.
        return outcome_of<velmora::url::ParsedUrl>(check_login_page_url(values), [](const velmora::url::ParsedUrl& u) {
          return u.href.find('#') != std::string::npos ? u.href : u.host;
        });
      });
}

TEST(ResolveFeedbackBaseUrl, Rules) {
  // Ends in a slash so that the accepted row also checks its removal; the expected text there is
  // this string less its last character.
  const std::string test_host = "https://" + std::string(deployment::test_feedback_host) + "/";
  // The test host is refused in production, and "Production" with a capital counts as production
  // too. All trailing slashes are removed, two in the first row. A query or fragment passes here,
  // although the account service check refuses them.
  run_cases(
      {
          {"production with the normal host",
           values_of({{"NIMBRA_APP_ENV", "production"}, {"NIMBRA_FEEDBACK_BASE_URL", "https://fb.example//"}}),
           {true, "https://fb.example"}},
          {"production with the test host",
           values_of({{"NIMBRA_APP_ENV", "Production"}, {"NIMBRA_FEEDBACK_BASE_URL", test_host.c_str()}}),
           {false, "生产环境不能使用测试反馈服务。"}},
          {"test profile with the test host",
           values_of({{"NIMBRA_APP_ENV", "test"}, {"NIMBRA_FEEDBACK_BASE_URL", test_host.c_str()}}),
           {true, test_host.substr(0, test_host.size() - 1)}},
          {"query not checked", values_of({{"NIMBRA_FEEDBACK_BASE_URL", "https://fb.example?x#y"}}),
           {true, "https://fb.example?x#y"}},
          {"missing", values_of({{"NIMBRA_FEEDBACK_BASE_URL", " "}}),
           {false, "远程反馈服务未配置，请设置 NIMBRA_FEEDBACK_BASE_URL 后重试。"}},
          {"http refused", values_of({{"NIMBRA_FEEDBACK_BASE_URL", "http://fb.example"}}),
           {false, "NIMBRA_FEEDBACK_BASE_URL 必须是完整的 HTTPS 地址。"}},
          {"unparsable", values_of({{"NIMBRA_FEEDBACK_BASE_URL", "fb.example"}}),
           {false, "NIMBRA_FEEDBACK_BASE_URL 无效：relative URL without a base"}},
      },
      [](const EnvValues& values) {
        return outcome_of<std::string>(resolve_feedback_base_url(values), [](const std::string& s) { return s; });
      });
}

TEST(ResolveFeedbackBaseUrl, ReadsTheProfileNameFromTheLayers) {
  // The process selected production, but a file layer says test.
  EnvValues values = values_of({{"NIMBRA_APP_ENV", "production"}});
  EnvLayer file;
  file.set("NIMBRA_APP_ENV", "test");
  file.set("NIMBRA_FEEDBACK_BASE_URL", "https://" + std::string(deployment::test_feedback_host));
  // The layer pushed last wins, so the name read is "test" and the test host is accepted. Pushed
  // in the opposite order, the same address would be refused as a production one.
  values.push(std::move(file));
  EXPECT_TRUE(resolve_feedback_base_url(values).has_value());
}

// Flattens a configuration to "address profile user", with "-" for no test user. Other fields are
// not printed, so the table below does not check them.
std::string show_config(const ServerConfig& config) {
  return config.base_url + " " + std::string(server_profile_name(config.profile)) + " " +
         config.test_user.value_or("-");
}

TEST(ParseServerConfig, Rules) {
  run_cases(
      {
          {"loopback over http is local", values_of({{"NIMBRA_SERVER_BASE_URL", "http://localhost:9000/"}}),
           {true, "http://localhost:9000 local -"}},
          {"loopback after normalisation", values_of({{"NIMBRA_SERVER_BASE_URL", "http://127.1"}}),
           {true, "http://127.1 local -"}},
          {"ipv6 loopback", values_of({{"NIMBRA_SERVER_BASE_URL", "http://[0::1]:1"}}), {true, "http://[0::1]:1 local -"}},
          {"other host over http is prod, then needs https",
           values_of({{"NIMBRA_SERVER_BASE_URL", "http://api.example"}}),
           {false, "测试和生产环境的实时语音服务必须使用 HTTPS。"}},
          {"profile in capitals",
           values_of({{"NIMBRA_SERVER_BASE_URL", "https://api.example"}, {"NIMBRA_SERVER_PROFILE", "TEST"}}),
           {true, "https://api.example test -"}},
          {"unknown profile",
           values_of({{"NIMBRA_SERVER_BASE_URL", "https://api.example"}, {"NIMBRA_SERVER_PROFILE", "Staging"}}),
           {false, "NIMBRA_SERVER_PROFILE 无效：staging，仅支持 local、test、prod。"}},
          {"test user with prod",
           values_of({{"NIMBRA_SERVER_BASE_URL", "https://api.example"}, {"NIMBRA_TEST_USER", "u"}}),
           {false, "生产环境禁止配置 NIMBRA_TEST_USER。"}},
          {"blank test user ignored",
           values_of({{"NIMBRA_SERVER_BASE_URL", "https://api.example"}, {"NIMBRA_TEST_USER", " \t"}}),
           {true, "https://api.example prod -"}},
          {"test user with local",
           values_of({{"NIMBRA_SERVER_BASE_URL", "http://localhost"}, {"NIMBRA_TEST_USER", " u "}}),
           {true, "http://localhost local u"}},
          {"missing", values_of({{"NIMBRA_SERVER_BASE_URL", "///"}}),
           {false, "实时语音服务未配置，请设置 NIMBRA_SERVER_BASE_URL 后重试。"}},
          {"unparsable", values_of({{"NIMBRA_SERVER_BASE_URL", "http://[::1"}}),
           {false, "NIMBRA_SERVER_BASE_URL 无效：Bad IPv6 address"}},
          {"websocket scheme", values_of({{"NIMBRA_SERVER_BASE_URL", "wss://api.example"}}),
           {false, "NIMBRA_SERVER_BASE_URL 必须使用 HTTP 或 HTTPS。"}},
      },
      [](const EnvValues& values) { return outcome_of<ServerConfig>(parse_server_config(values), show_config); });
}

TEST(CheckServerSigningKeys, NeedsBothKeys) {
  // A key id without its secret is an error; the check does not return half a pair.
  EXPECT_EQ(check_server_signing_keys(values_of({{"VITE_NIMBRA_SERVER_KEY_ID", "id"}})).error().message,
            "实时语音服务签名配置缺失。");
  auto keys = check_server_signing_keys(
      values_of({{"VITE_NIMBRA_SERVER_KEY_ID", " id "}, {"VITE_NIMBRA_SERVER_SECRET_KEY", " s3cret "}}));
  // The lines below read the value, so a failed result has to end the test here.
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys.value().key_id, "id");
  EXPECT_EQ(keys.value().secret_key, "s3cret");
}

TEST(ValidateCustomEndpoints, Rules) {
  struct Case {
    const char* name;
    bool test_mode;
    const char* server;
    const char* websocket;
    // The text joins both addresses with a space and puts "-" for one that is not set.
    Outcome expected;
  };
  // With test mode off, neither text is even parsed, so "::bad::" is accepted and ignored. The
  // server address loses its trailing slashes; the WebSocket address is only trimmed of blanks and
  // keeps its path and query. Parameter names are decoded and compared without regard to case: %65
  // is "e", so "tick%65t" is a ticket. Text after "#" is not a query, so a ticket there gets the
  // fragment message. Plain HTTP and WS are accepted for loopback hosts only.
  const Case cases[] = {
      {"test mode off", false, "::bad::", "::bad::", {true, "- -"}},
      {"both empty", true, "  ", "", {true, "- -"}},
      {"server trimmed without slashes", true, " http://127.0.0.1:8080// ", "", {true, "http://127.0.0.1:8080 -"}},
      {"websocket keeps slash and other parameters", true, "", " wss://ws.example/s/?a=1 ",
       {true, "- wss://ws.example/s/?a=1"}},
      {"server unparsable", true, "http://exa mple", "", {false, "自定义服务地址无效：Bad hostname"}},
      {"server without http", true, "ws://h.example", "", {false, "自定义服务地址必须是完整的 HTTP 或 HTTPS 地址。"}},
      {"server with bare question mark", true, "https://h.example?", "",
       {false, "自定义服务地址不能包含查询参数或锚点。"}},
      {"websocket unparsable", true, "", "wss://[", {false, "自定义 WebSocket 地址无效：Bad IPv6 address"}},
      {"websocket over https", true, "", "https://h.example",
       {false, "自定义 WebSocket 地址必须是完整的 WS 或 WSS 地址。"}},
      {"ticket in any case", true, "", "wss://h.example/s?a=1&Ticket=x",
       {false, "自定义 WebSocket 地址不能包含 ticket 参数。"}},
      {"encoded ticket name", true, "", "wss://h.example/s?tick%65t", {false, "自定义 WebSocket 地址不能包含 ticket 参数。"}},
      {"ticket only in the fragment", true, "", "wss://h.example/s#?ticket=1",
       {false, "自定义 WebSocket 地址不能包含锚点。"}},
      {"empty fragment", true, "", "wss://h.example/s#", {false, "自定义 WebSocket 地址不能包含锚点。"}},
      {"server checked first", true, "ftp://x", "https://y", {false, "自定义服务地址必须是完整的 HTTP 或 HTTPS 地址。"}},
      {"plain http to another host", true, "http://speech.example", "", {false, "自定义服务地址只有本机地址可以使用 HTTP，其他地址请使用 HTTPS。"}},
      {"plain http to localhost", true, "http://localhost:9000", "", {true, "http://localhost:9000 -"}},
      {"plain ws to another host", true, "", "ws://speech.example/ws/v1/realtime",
       {false, "自定义 WebSocket 地址只有本机地址可以使用 WS，其他地址请使用 WSS。"}},
      {"plain ws to ipv6 loopback", true, "", "ws://[::1]:16521/ws", {true, "- ws://[::1]:16521/ws"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server address is checked before the WebSocket one; when both are wrong, the message is
    // about the server.
    auto result = validate_custom_endpoints(c.test_mode, c.server, c.websocket);
    const Outcome got = outcome_of<CustomEndpoints>(result, [](const CustomEndpoints& e) {
      return e.server.value_or("-") + " " + e.websocket.value_or("-");
    });
    EXPECT_EQ(got.ok, c.expected.ok);
    EXPECT_EQ(got.text, c.expected.text);
  }
}

}  // namespace
