// The login cookies through the Qt backend's shared profile: a stand-in page
// in a view of the profile sets a cookie that the next account request
// carries, and a cookie that an account answer sets reaches the page's next
// request.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "account/account_requests.h"
#include "account/cookie_bridge.h"
#include "account/session_guard.h"
#include "shell/qt/qt_shell.h"
#include "tests/support/local_http_server.h"
#include "tests/support/runtime_dir.h"
#include "tests/support/shell_loop.h"

namespace {

using namespace velmora;
using namespace std::chrono_literals;

// Qt refers to argc and argv for as long as its application object lives, so these have static
// storage and outlast the shell built in main. The name is a writable array because argv holds
// plain char pointers, and the list ends with a null after its one entry.
int g_argc = 1;
char g_name[] = "account_qt_tests";
char* g_argv[] = {g_name, nullptr};
// Borrowed from the owner in main, which sets it before the tests run and clears it afterwards.
// The test dereferences it without a check, so it works only under this main.
shell::Shell* g_shell = nullptr;

bool run_until(shell::Shell& shell, const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  return test_support::run_shell_until(shell, done, limit);
}

// The window stays hidden, yet its page must still load: the test waits for the requests and
// cookies that loading brings.
shell::WindowDescription page_window(const std::string& label, const std::string& url) {
  shell::WindowDescription description;
  description.label = label;
  description.url = url;
  description.title = label;
  description.visible = false;
  description.size = {400, 300};
  return description;
}

// The path must match exactly, but the pair is looked for anywhere in the header, since one Cookie
// header can carry several pairs.
bool cookie_sent(const test_support::LocalHttpServer& server, const std::string& path, const std::string& pair) {
  for (const auto& request : server.requests()) {
    if (request.path == path && request.header("Cookie").find(pair) != std::string::npos) return true;
  }
  return false;
}

TEST(SharedProfileCookies, APageCookieGoesWithAnAccountRequest_AndAnAnswersCookieWithThePage) {
  shell::Shell& shell = *g_shell;
  test_support::LocalHttpServer server;
  ASSERT_TRUE(server.ok());
  const auto html = [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<!doctype html><title>stand-in</title><p>login</p>", "text/html");
  };
  server.get("/page", [&](const httplib::Request& request, httplib::Response& response) {
    response.set_header("Set-Cookie", "pagecookie=1; Path=/");
    html(request, response);
  });
  server.get("/seen", html);
  // The answer sets a cookie of its own as well as the account data. HttpOnly hides it from page
  // scripts, so the test looks for it in the headers the server receives.
  server.get("/login/acc/query/accountinfo", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Set-Cookie", "acct=2; Path=/; HttpOnly");
    response.set_content(R"({"code":0,"data":{"vmuserid":"42"}})", "application/json");
  });
  const std::string base = server.base_url();

  account::SessionGuard guard;
  ASSERT_NE(shell.cookie_manager(), nullptr);
  account::CookieBridge bridge(guard, shell.cookie_manager(), [&]() -> Result<std::string> { return base; });
  account::AccountRequestSeams seams;
  seams.account_service_url = [&]() -> Result<std::string> { return base; };
  seams.device_id = []() -> Result<std::string> { return std::string("device-1"); };
  account::AccountRequests requests(guard, bridge, state::HttpClient::create(5s).value(), seams);

  ASSERT_TRUE(shell.create_window(page_window("account-login", base + "/page")).has_value());
  // The page's answer has set its cookie once a read of the store finds it.
  auto seen = std::make_shared<std::atomic<bool>>(false);
  // Each round starts a new read, whose answer may come after this lambda has returned. The
  // callback therefore holds its own share of the flag and refers to no local of the test.
  ASSERT_TRUE(run_until(shell, [&] {
    (void)shell.cookie_manager()->get_cookies("account-login", base + "/", [seen](shell::CookieRead read) {
      // A read that brings no list leaves the flag unset, and the next round asks again.
      if (auto* list = std::get_if<std::vector<shell::WebCookie>>(&read)) {
        for (const auto& cookie : *list) {
          if (cookie.name == "pagecookie") seen->store(true);
        }
      }
    });
    return seen->load();
  }));

  // The query runs on another thread while this one keeps the shell's loop turning. The launch
  // policy matters: a deferred task would never report ready to wait_for, and the wait would run
  // to its limit.
  auto outcome = std::async(std::launch::async, [&] { return requests.query_account_info(); });
  ASSERT_TRUE(run_until(shell, [&] { return outcome.wait_for(0s) == std::future_status::ready; }));
  auto info = outcome.get();
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(info.value().user_id, "42");
  EXPECT_TRUE(cookie_sent(server, "/login/acc/query/accountinfo", "pagecookie=1"));

  // This page is opened only after the account answer has arrived, so its first request can
  // already carry acct=2. EXPECT is used here so that a failure still reaches the closing of the
  // windows below.
  ASSERT_TRUE(shell.create_window(page_window("seen", base + "/seen")).has_value());
  EXPECT_TRUE(run_until(shell, [&] { return cookie_sent(server, "/seen", "acct=2"); }));

  // The windows are closed and the loop is run until they are gone, before the server and the
  // bridge leave scope.
  for (const auto& label : shell.window_labels()) (void)shell.close(label);
  run_until(shell, [&] { return shell.window_labels().empty(); }, 5s);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  shell::QtShellOptions options;
  options.identity = {"OrvaneVelmora", "1.1.0", "com.velmora"};
  options.assets = shell::velmora_assets();
  const auto runtime = velmora::testing::own_runtime_dir_unless_set();
  // A profile of its own on disk, so the test never sees a developer's cookies.
  const velmora::testing::TempDir folder("account-qt");
  // The folder is declared before the shell and so destroyed after it: the profile directory
  // outlasts the shell that uses it.
  options.web_data_dir = folder.path().string();
  auto shell = shell::make_qt_shell(g_argc, g_argv, options);
  g_shell = shell.get();
  const int result = RUN_ALL_TESTS();
  // Cleared while the shell is still alive, as the owner releases it only when main returns.
  g_shell = nullptr;
  return result;
}
