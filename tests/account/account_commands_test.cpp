// The login window requests, the legal pages and logout, through the command
// table where the page's reading matters and against the account service
// stand-in where the service decides.

#include <gtest/gtest.h>

#include "account/account_commands.h"
#include "account/login_view.h"
#include "common/json/record.h"
#include "tests/account/service_fixture.h"

namespace velmora::account::testing {
namespace {

using namespace std::chrono_literals;

// Each row passes through two steps: parse_logout_response reads the text, then
// judge_logout_response turns a readable answer into success or an error. One failure text per row
// serves both steps, and the loop works out from that text which step has to produce it.
TEST(LogoutResponses, AreReadStrictly_AndJudgedByTheirCode) {
  struct Case {
    const char* body;
    // Each row sets a value, and the loop dereferences it unchecked, so a new row must not leave
    // it nullopt. A parse failure need only contain the text, while a judged failure must equal
    // it.
    std::optional<std::string> failure;  // "" : success; a prefix of the expected failure otherwise
  } cases[] = {
      {R"({"code":0})", ""},
      {R"({"code":0,"msg":"bye","extra":{"a":[1]}})", ""},
      {"[0]", ""},
      {R"({"code":1,"msg":"  "})", "退出登录失败（code: 1）。"},
      {R"({"code":-7})", "退出登录失败（code: -7）。"},
      {R"({"code":1,"msg":"  账号异常  "})", "  账号异常  "},
      {R"({"code":"0"})", "invalid type"},
      {R"({"msg":"x"})", "missing field `code`"},
      {"[]", "invalid length 0, expected struct LogoutResponse with 2 elements"},
      {"", ""},  // replaced below: an empty body is refused
      {R"({"code":0} x)", "trailing characters"},
      {R"({"code":0,"code":0})", "duplicate field `code`"},
      {"[0,null,1]", "expected fewer elements in array"},
      {R"({"code":1.5})", "invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed = parse_logout_response(c.body);
    // The empty body leaves the loop here because its failure text is also "", which the next test
    // would take to mean success.
    if (std::string_view(c.body).empty()) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    // A row must parse when its text is empty, holds "code:" or holds "账号". "退出登录失败（code: 1）。"
    // therefore has to parse and fail in the judging, while "missing field `code`" has a backtick
    // after the word and has to fail in the parse. A new row whose service message has neither
    // mark would be expected not to parse.
    const bool expect_parse = c.failure->empty() || c.failure->find("code:") != std::string::npos ||
                              c.failure->find("账号") != std::string::npos;
    ASSERT_EQ(parsed.has_value(), expect_parse) << (parsed.has_value() ? "" : parsed.error().message);
    if (!parsed.has_value()) {
      EXPECT_NE(parsed.error().message.find(*c.failure), std::string::npos) << parsed.error().message;
      continue;
    }
    auto judged = judge_logout_response(parsed.value());
    if (c.failure->empty()) {
      EXPECT_TRUE(judged.has_value());
    } else {
      ASSERT_FALSE(judged.has_value());
      // Equality shows that the service's text keeps its outer spaces, as in "  账号异常  ", whereas a
      // msg of spaces alone gives way to the built-in text with the code.
      EXPECT_EQ(judged.error().message, *c.failure);
    }
  }
}

// The request can arrive as an array, read by position as source then allowWhenLoggedIn, or as an
// object read by key. The array needs exactly two elements; the object may leave keys out.
TEST(LoginWindowRequests, ReadBothFormsAsTheRecordSays) {
  auto pair = json::from_text<LoginWindowRequest>(R"(["login-gate",false])");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair.value(), (LoginWindowRequest{"login-gate", false}));
  EXPECT_NE(json::from_text<LoginWindowRequest>(R"(["login-gate"])").error().message.find(
                "struct LoginWindowRequest with 2 elements"),
            std::string::npos);
  EXPECT_NE(json::from_text<LoginWindowRequest>(R"(["a",true,1])").error().message.find("fewer elements in array"),
            std::string::npos);
  // A repeated key is an error naming the key; neither value wins.
  EXPECT_NE(json::from_text<LoginWindowRequest>(R"({"source":"a","source":"b"})").error().message.find("source"),
            std::string::npos);
  EXPECT_FALSE(json::from_text<LoginWindowRequest>(R"({"allowWhenLoggedIn":"yes"})").has_value());
  // A null flag counts as absent and the unknown key x is ignored, so the result equals a default
  // request.
  EXPECT_EQ(json::from_text<LoginWindowRequest>(R"({"allowWhenLoggedIn":null,"x":1})").value(), LoginWindowRequest{});
  // Source names are matched exactly, case included: "LOGIN-GATE" becomes "unknown" although
  // "login-gate" is accepted above as a request's source. A missing source ends up the same way.
  EXPECT_EQ(login_request_source(std::string("LOGIN-GATE")), "unknown");
  EXPECT_EQ(login_request_source(std::string("tray-or-hotkey")), "unknown");
  EXPECT_EQ(login_request_source(std::nullopt), "unknown");
  EXPECT_EQ(login_request_source(std::string("account-panel")), "account-panel");
}

class AccountCommands : public ::testing::Test {
 protected:
  // Replaces the world's login view with one whose page address, device id, secret and clock are
  // fixed. The view has to be stored in the account before attach, which is called through that
  // same pointer.
  AccountCommands() {
    LoginViewSeams seams;
    seams.login_page_url = [] { return Result<std::string>(std::string("https://login.test/")); };
    seams.device_id = [] { return Result<std::string>(std::string("device-1")); };
    seams.theme_setting = [] { return std::string("light"); };
    seams.install_channel = [] { return std::string("direct"); };
    seams.show_main_window = [this] { return world.core.shell.show("main"); };
    seams.new_secret = [] { return std::string("s"); };
    seams.now_rfc3339 = [] { return std::string("2026-12-16T09:00:00Z"); };
    world.account->login_view = std::make_shared<LoginView>(world.core.shell, std::move(seams));
    world.account->login_view->attach(world.app_state(), *world.account);
  }

  // Invokes a command as the main window and pumps the shell until the call settles. A command
  // that takes over 10 seconds marks the test failed but still returns its unsettled record, so
  // later checks in the test may fail as a consequence.
  std::shared_ptr<shell::CallRecord> call(const std::string& command, const std::string& args = "{}") {
    auto record = world.core.shell.invoke("main", command, args);
    // The cookie work of the requests needs the shell's main thread: this one.
    EXPECT_TRUE(core_test::wait_until([&] {
      world.core.shell.run_pending();
      return world.core.shell.outcome(*record).settled;
    }, 10s)) << command;
    // Asynchronous commands settle on a runtime thread: what the test reads is a copy.
    return std::make_shared<shell::CallRecord>(world.core.shell.outcome(*record));
  }

  // Puts a login and the token "tok" straight into the store without asking the service, which is
  // why the logout test can count its requests exactly.
  void signed_in() {
    records::LoginState login;
    login.logged_in = true;
    login.user_id = "u-1";
    login.logged_in_at = "2026-01-01T00:00:00Z";
    world.store_login(login, std::string("tok"));
  }

  // Declared before world so that it already captures while world is built and is destroyed only
  // after it.
  core_test::LogCapture log;
  ServiceWorld world;
};

TEST_F(AccountCommands, OpenLoginWindow_IsBlockedWhileSignedIn_UnlessTheRequestAllowsIt) {
  signed_in();
  // With no request in the arguments the source is logged as unknown and the flag counts as false,
  // so a signed-in user is stopped. Being blocked is still a success for the page, with null as
  // the answer.
  auto blocked = call("open_login_window");
  EXPECT_TRUE(blocked->ok);
  EXPECT_EQ(blocked->json, "null");
  EXPECT_TRUE(log.has("[account][login-window] phase=blocked source=unknown reason=already-signed-in"));
  // The blocked call also sends the stored login state to the page, exactly once.
  EXPECT_EQ(world.recorder.count("emit:account:login-state-changed=" + records::write_login_state_json(world.local->data.login)), 1);
  EXPECT_FALSE(world.core.shell.has_webview("account-login"));

  auto allowed = call("open_login_window", R"({"request":["settings-account",true]})");
  EXPECT_TRUE(allowed->ok) << allowed->json;
  EXPECT_TRUE(log.has("[account][login-window] phase=requested source=settings-account loggedIn=true allowWhenLoggedIn=true"));
  EXPECT_TRUE(world.core.shell.has_webview("account-login"));

  // A malformed request rejects the command with the parser's own text; it does not fall back to a
  // default request.
  auto refused = call("open_login_window", R"({"request":["settings-account"]})");
  EXPECT_FALSE(refused->ok);
  EXPECT_NE(refused->json.find("struct LoginWindowRequest with 2 elements"), std::string::npos) << refused->json;
}

TEST_F(AccountCommands, LegalPages_OpenInTheBrowserEachTime_AndCarryTheOpenersFailure) {
  EXPECT_TRUE(call("open_terms_of_service")->ok);
  EXPECT_TRUE(call("open_terms_of_service")->ok);
  EXPECT_TRUE(call("open_privacy_policy")->ok);
  // The two openings of the terms give two entries, so a repeated request is not swallowed, and
  // the list keeps the order of the calls.
  EXPECT_EQ(world.core.shell.opened_urls(),
            (std::vector<std::string>{terms_of_service_url(), terms_of_service_url(), privacy_policy_url()}));
  world.core.shell.fail_next("open_url", "no program for https");
  auto failed = call("open_terms_of_service");
  EXPECT_FALSE(failed->ok);
  // The rejection is a JSON string made of the page's own prefix followed by the opener's text
  // unchanged.
  EXPECT_EQ(failed->json, R"("打开OrvaneVelmora服务条款失败：no program for https")");
  world.core.shell.fail_next("open_url", "x");
  EXPECT_EQ(call("open_privacy_policy")->json, R"("打开OrvaneVelmora隐私政策失败：x")");
}

TEST_F(AccountCommands, Logout_SignsOutOnlyAfterTheServiceAgreed) {
  signed_in();
  world.answer("/login/acc/se/reset", R"({"code":1,"msg":"请稍后再试"})");
  auto refused = call("logout_account");
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->json, R"("请稍后再试")");
  // After a refusal both the login and the token must still be there; losing either would leave
  // the user half signed out.
  EXPECT_TRUE(world.local->data.login.logged_in);
  EXPECT_EQ(world.local->data.account_session_token, "tok");

  // The same path now gets an agreeing answer, so the second call differs from the first only in
  // what the service says.
  world.answer("/login/acc/se/reset", R"({"code":0,"msg":null})");
  auto done = call("logout_account");
  ASSERT_TRUE(done->ok) << done->json;
  EXPECT_EQ(done->json, R"({"loggedIn":false})");
  EXPECT_FALSE(world.local->data.login.logged_in);
  EXPECT_FALSE(world.local->data.account_session_token.has_value());
  EXPECT_EQ(world.recorder.count("stop_captures"), 1);  // the sign-out's clean-up ran once, after the agreement
  EXPECT_EQ(world.recorder.count("emit:account:login-state-changed={\"loggedIn\":false}"), 1);
  // One request for each logout call: the refused one is not retried, and the sign-out itself
  // sends nothing more.
  EXPECT_EQ(world.paths(), (std::vector<std::string>{"/login/acc/se/reset", "/login/acc/se/reset"}));
}

TEST_F(AccountCommands, Logout_WithTheServiceUnreachable_KeepsTheLoginAndRejectsWithTheRequestText) {
  signed_in();
  // A loopback port where no service is expected to listen, so the request fails without leaving
  // the machine.
  world.base = "http://127.0.0.1:9";
  auto failed = call("logout_account");
  EXPECT_FALSE(failed->ok);
  // rfind with position 0 tests for a prefix, and the leading quote belongs to the JSON string.
  // Only "[account_" is compared, so a refused connection and a time-out would both pass.
  EXPECT_EQ(failed->json.rfind("\"[account_", 0), 0u) << failed->json;
  EXPECT_TRUE(world.local->data.login.logged_in);
}

}  // namespace
}  // namespace velmora::account::testing
