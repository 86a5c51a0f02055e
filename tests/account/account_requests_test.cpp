// The account request layer against an in-process stand-in of the account
// service, with the login view's cookie store headless: write-back before
// the status, the status range, time-outs told from refused connections,
// the stage lines, a sign-out before sending, the account info query and
// the device check-in.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "account/account_requests.h"
#include "env/url.h"
#include "tests/account/bridge_fixture.h"
#include "tests/support/local_http_server.h"

namespace velmora::account {
namespace {

using namespace std::chrono_literals;

// One connection, answered with a JSON body; keeps the request's head as sent.
class RawServer {
 public:
  // The port is left at zero, so the system picks a free one, and getsockname reads it back into
  // the same address. Listening starts before the thread does, so a client can connect as soon as
  // the constructor returns.
  explicit RawServer(std::string body) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, body = std::move(body)] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      // accept fails when the destructor shuts the listener down before any client came; the
      // thread then simply ends.
      if (connection < 0) return;
      std::string head;
      char buffer[4096];
      // The head may arrive in several pieces, so reading goes on until the blank line that ends
      // it, or until the peer closes or fails.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      {
        // The head is stored before the answer goes out. A client that has its answer can
        // therefore call request() at once and find the head complete.
        std::lock_guard lock(mutex_);
        head_ = head;
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::send(connection, answer.data(), answer.size(), 0);
      ::close(connection);
    });
  }
  // The shutdown wakes a thread still waiting in accept; without it the join would wait forever
  // when no client ever connected.
  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string request() {
    std::lock_guard lock(mutex_);
    return head_;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string head_;
};

class Requests : public ::testing::Test, public testing::BridgeWorld {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    // The bridge and the request layer both read base through a lambda at the time of use, so one
    // assignment redirects both, even after make() has returned.
    base = server.base_url();
  }
  // Limits that every answer of the stand-in and of the cookie jar comes
  // within, however busy the machine; a test of a time-out passes its own.
  AccountRequests make(std::chrono::milliseconds client_limit = 10'000ms, std::chrono::milliseconds cookie_limit = 10'000ms) {
    AccountRequestSeams seams;
    seams.account_service_url = [this]() -> Result<std::string> { return base; };
    seams.device_id = [this]() -> Result<std::string> { return device_id; };
    seams.computer_name = [this] { return computer; };
    // A fixed clock makes the check-in's rnd parameter predictable.
    seams.now_unix_ms = [] { return std::int64_t{1700000000123}; };
    seams.cookie_deadline = cookie_limit;
    // Each call gives a new request layer with its own HTTP client, while guard and bridge are
    // shared, so the login generation and the cookies carry over between them.
    return AccountRequests(guard, bridge, state::HttpClient::create(client_limit).value(), std::move(seams));
  }
  std::string device_id = "device-1";
  std::string computer = "unknown";
  test_support::LocalHttpServer server;
};

TEST_F(Requests, A401WritesItsCookiesFirstThenFails) {
  server.get("/login/acc/query/accountinfo", [](const httplib::Request&, httplib::Response& response) {
    response.status = 401;
    response.set_header("Set-Cookie", "sid=fresh; Path=/");
    response.set_content("{}", "application/json");
  });
  auto requests = make();
  auto outcome = pumped([&] { return requests.query_account_info(); });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "[account_http_failed] 账号服务请求失败（401），请重试。");
  // The call failed, yet its cookie is in the view's jar, and the next check finds it in the
  // guard's native store as well. Judging the status before the write-back would lose it.
  ASSERT_EQ(jar().writes().size(), 1u);
  EXPECT_EQ(jar().writes()[0].value, "fresh");
  EXPECT_EQ(requests.guard().native_cookie_store().records().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Accept"), "application/json");
}

TEST_F(Requests, OnlyTwoHundredsPass) {
  struct Case {
    int status;
    // The rows sit on the edges of the range: 299 is the last status that passes and 300 the first
    // that fails. The 300 answer carries no Location, so there is nothing to follow and the status
    // itself is judged.
    bool passes;
  } cases[] = {{200, true}, {299, true}, {300, false}, {404, false}};
  for (const auto& c : cases) {
    // Registers the same path again for each row, relying on the newest handler to answer.
    server.get("/s", [status = c.status](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content("{}", "application/json");
    });
    auto requests = make();
    auto response = pumped([&] { return requests.fetch_account_endpoint(base + "/s"); });
    EXPECT_EQ(response.has_value(), c.passes) << c.status;
    if (!c.passes) {
      EXPECT_EQ(response.error().message,
                "[account_http_failed] 账号服务请求失败（" + std::to_string(c.status) + "），请重试。");
    }
  }
}

TEST_F(Requests, RedirectsAreFollowedAndTheFinalAddressSetsTheCookiePath) {
  server.get("/start", [this](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(base + "/login/acc/final");
  });
  server.get("/login/acc/final", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Set-Cookie", "after=1");
    response.set_content("{\"code\":0}", "application/json");
  });
  auto requests = make();
  auto response = pumped([&] { return requests.fetch_account_endpoint(base + "/start"); });
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response.value().head.url, base + "/login/acc/final");
  ASSERT_EQ(jar().writes().size(), 1u);
  // The cookie names no path, so it gets the directory of the address that set it:
  // "/login/acc/final" gives "/login/acc". Taking the first address, "/start", would have given
  // "/".
  EXPECT_EQ(jar().writes()[0].path, "/login/acc");
  auto body = AccountRequests::read_body_text(response.value());
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body.value(), "{\"code\":0}");
}

TEST_F(Requests, ATimeOutIsToldFromARefusedConnection) {
  server.get("/slow", [](const httplib::Request&, httplib::Response& response) {
    std::this_thread::sleep_for(600ms);
    response.set_content("{}", "application/json");
  });
  // The client gives up after 150 ms while the handler sleeps for 600 ms, a gap wide enough to
  // hold on a busy machine.
  auto requests = make(150ms);
  auto slow = pumped([&] { return requests.fetch_account_endpoint(base + "/slow"); });
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().message, "[account_request_timeout] 账号服务请求超时，请重试。");

  test_support::LocalHttpServer closed;
  const std::string gone = closed.base_url();
  // Stopping a server whose address was noted first leaves a port where nothing listens, so the
  // connection is refused at once instead of timing out.
  closed.stop();
  auto refused = pumped([&] { return requests.fetch_account_endpoint(gone + "/x"); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "[account_network_failed] 无法连接账号服务，请检查网络后重试。");
  EXPECT_TRUE(jar().writes().empty());
}

TEST_F(Requests, StageLinesCarryTheErrorClassAndTimedOut) {
  core_test::LogCapture log;
  server.get("/three", [](const httplib::Request&, httplib::Response& response) {
    // httplib adds a header on each set_header call and does not replace the earlier one, so the
    // answer carries three separate cookies, counted as cookieCount=3 below.
    response.set_header("Set-Cookie", "a=1");
    response.set_header("Set-Cookie", "b=2");
    response.set_header("Set-Cookie", "c=3");
    response.set_content("{}", "application/json");
  });
  auto requests = make();
  ASSERT_TRUE(pumped([&] { return requests.fetch_account_endpoint(base + "/three"); }).has_value());
  EXPECT_TRUE(log.has("[velmora_lib::account::cookies][INFO][userId=anonymous] [account][login-stage] "
                      "stage=cookie_read_started generation=0 elapsedMs="));
  EXPECT_TRUE(log.has("cookieCount=3 webviewExists=true errorClass=none timedOut=false"));

  // Held reads do not finish by themselves, so the 100 ms cookie limit has to end the wait. The
  // client limit stays at 10 seconds, which leaves the cookie read as the only possible source of
  // the time-out.
  jar().hold_reads(true);
  auto impatient = make(10'000ms, 100ms);
  auto late = pumped([&] { return impatient.fetch_account_endpoint(base + "/three"); });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "[cookie_read_timeout] 读取登录 Cookie 超时，请重试。");
  EXPECT_TRUE(log.has("stage=cookie_read_completed"));
  EXPECT_TRUE(log.has("cookieCount=0 webviewExists=true errorClass=cookie_read_timeout timedOut=true"));
  EXPECT_EQ(server.request_count(), 1u);  // a failed read sends nothing

  // The class is the text between the brackets at the start of a message. Without a complete pair,
  // as in "[no close", it falls back to account_verify_failed. An empty message is still an error
  // and gets that fallback too; only nullopt gives "none".
  struct Class {
    std::optional<std::string> error;
    const char* expected;
  } classes[] = {{std::nullopt, "none"},
                 {"[session_changed] 登录会话已切换，请重试。", "session_changed"},
                 {"plain text", "account_verify_failed"},
                 {"[no close", "account_verify_failed"},
                 {"", "account_verify_failed"}};
  for (const auto& c : classes) EXPECT_EQ(stage_error_class(c.error), c.expected);
}

TEST_F(Requests, ASignOutBeforeSendingReachesNoRequest) {
  server.get("/x", [](const httplib::Request&, httplib::Response& response) { response.set_content("{}", "application/json"); });
  auto requests = make();
  // During the cookie read.
  jar().on_read([this](const std::string&) { guard.advance_login_generation(); });
  // The hook moves the generation on while the cookies are being read, so the request that began
  // under the old one must notice the change after the read and before sending.
  auto during = pumped([&] { return requests.fetch_account_endpoint(base + "/x"); });
  ASSERT_FALSE(during.has_value());
  EXPECT_EQ(during.error().message, "[session_changed] 登录会话已切换，请重试。");
  jar().on_read(nullptr);
  // Prepared under generation 4 in a scope, sent when the generation is 5.
  for (int i = guard.current_generation(); i < 5; ++i) guard.advance_login_generation();
  state::HttpRequest request;
  request.url = base + "/x";
  auto stale = pumped([&] {
    // Opened inside the lambda because pumped runs it on another thread: the scope, the reading of
    // the scoped value and the send all belong together there. The request carries 4 while the
    // guard stands at 5, so it is stale.
    GenerationScope scope(4);
    return requests.send_account_request(request, read_task_scoped_value(guard));
  });
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message, "[session_changed] 登录会话已切换，请重试。");
  // Covers both halves of the test: neither the interrupted nor the stale request reached the
  // server.
  EXPECT_EQ(server.request_count(), 0u);
}

// Code 0 means signed in, with the user id trimmed (" 7 " gives "7") and dropped when blank or
// absent. Code 2035 is a valid answer meaning not signed in, whatever its msg. Any other code is
// an error carrying the service's msg untrimmed, or a built-in text with the code when msg is
// blank or missing. The code must be an integer, so 0.0 and "0" are format errors; [2035] passes
// because the elements after the code may be left out, while [] has no code at all.
TEST_F(Requests, AccountInfoAnswersTable) {
  struct Case {
    const char* body;
    std::optional<AccountInfoOutcome> outcome;
    const char* error;  // when no outcome: the whole text, or a prefix ending in "："
  } cases[] = {
      {R"({"code":0,"data":{"vmuserid":" 7 "}})", AccountInfoOutcome{true, "7"}, ""},
      {R"({"code":0,"data":null})", AccountInfoOutcome{true, std::nullopt}, ""},
      {R"({"code":0,"data":{"vmuserid":"  "}})", AccountInfoOutcome{true, std::nullopt}, ""},
      {R"({"code":2035,"msg":"not yet"})", AccountInfoOutcome{false, std::nullopt}, ""},
      {R"([2035])", AccountInfoOutcome{false, std::nullopt}, ""},
      {R"({"code":1,"msg":"   "})", std::nullopt, "获取登录状态失败（code: 1）。"},
      {R"({"code":-3})", std::nullopt, "获取登录状态失败（code: -3）。"},
      {R"({"code":1,"msg":" kept as sent"})", std::nullopt, " kept as sent"},
      {R"({"code":0.0})", std::nullopt, "账号服务响应格式无效："},
      {R"({"code":"0"})", std::nullopt, "账号服务响应格式无效："},
      {R"({"code":0} {})", std::nullopt, "账号服务响应格式无效："},
      {R"([])", std::nullopt, "账号服务响应格式无效："},
  };
  auto requests = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The handler owns a copy of the body, since it runs later on the server's side.
    server.get("/login/acc/query/accountinfo", [body = std::string(c.body)](const httplib::Request&, httplib::Response& r) {
      r.set_content(body, "application/json");
    });
    auto outcome = pumped([&] { return requests.query_account_info(); });
    if (c.outcome.has_value()) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
      EXPECT_EQ(outcome.value(), *c.outcome);
    } else {
      ASSERT_FALSE(outcome.has_value());
      const std::string error = c.error;
      // A text ending in the full-width colon is compared as a prefix, because the parser's own
      // detail follows it; the others must match in full.
      if (error.ends_with("：")) {
        EXPECT_TRUE(outcome.error().message.starts_with(error)) << outcome.error().message;
      } else {
        EXPECT_EQ(outcome.error().message, error);
      }
    }
  }
  // Calls the parser directly to pin that detail, which the table leaves open.
  EXPECT_NE(parse_account_info_response("[]").error().message.find("struct AccountInfoResponse with 3 elements"),
            std::string::npos);
}

TEST_F(Requests, CheckInSendsItsFieldsInOrderWithAnEmptyCookieHeader) {
  // Chosen to exercise the encoding: ü is two bytes in UTF-8 and becomes %C3%BC, and the space
  // becomes "+", so the name is sent as B%C3%BCro+PC.
  computer = "Büro PC";
  // A login cookie is placed in the jar to prove that the check-in leaves it alone.
  jar().put(shell::WebCookie{"sid", "view", "127.0.0.1", "/", false, false});
  server.get("/login/acc/co/cq", [](const httplib::Request&, httplib::Response& r) {
    // The outer fields say false and blank while the nested data says true and " tok ". The merged
    // session is {"tok", true}, so a blank outer token does not hide the nested one, and the
    // chosen token is trimmed.
    r.set_content(R"({"login":false,"TARN-PC":"  ","data":{"login":true,"accessToken":" tok "}})", "application/json");
  });
  auto requests = make();
  auto merged = pumped([&] { return requests.check_in_device("  session-token  "); });
  ASSERT_TRUE(merged.has_value()) << merged.error().message;
  EXPECT_EQ(merged.value(), (MergedSession{"tok", true}));
  ASSERT_EQ(server.request_count(), 1u);
  const auto sent = server.requests()[0];
  // Comparing the whole target pins the order of the parameters as well as their values.
  EXPECT_EQ(sent.target,
            "/login/acc/co/cq?product=TARN&cf=7&newjson=true&version=2.0&deviceName=B%C3%BCro+PC&rnd=1700000000123"
            "&um=true&keyfrom=pellandra.main&imei=device-1&device=B%C3%BCro+PC");
  EXPECT_EQ(sent.header("tarn-pc"), "session-token");
  EXPECT_EQ(sent.header("Cookie"), "");  // the stand-in drops empty headers: the wire is checked below
  EXPECT_EQ(jar().reads(), 0);  // the check-in reads no login cookies

  // On the wire: the three headers in order, the Cookie header empty.
  RawServer raw(R"({"login":true})");
  // The existing request layer follows the new base because its seam reads the member at each
  // call.
  base = raw.base_url();
  ASSERT_TRUE(pumped([&] { return requests.check_in_device("t"); }).has_value());
  const std::string head = raw.request();
  // Each search includes the line ends on both sides, so it matches a whole header line; for
  // Cookie that means nothing at all after the colon.
  const auto accept = head.find("\r\nAccept: application/json\r\n");
  const auto tarn = head.find("\r\ntarn-pc: t\r\n");
  const auto cookie = head.find("\r\nCookie:\r\n");
  // The positions must be real before they are compared, since npos is the largest value and could
  // satisfy the order checks by accident.
  ASSERT_NE(accept, std::string::npos) << head;
  ASSERT_NE(tarn, std::string::npos) << head;
  ASSERT_NE(cookie, std::string::npos) << head;
  EXPECT_LT(accept, tarn);
  EXPECT_LT(tarn, cookie);

  // A blank token sends nothing at all.
  auto blank = pumped([&] { return requests.check_in_device(" \t "); });
  ASSERT_TRUE(blank.has_value());
  // A blank token is not an error: the result is a success holding an empty session.
  EXPECT_EQ(blank.value(), MergedSession{});
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(ComputerName, UnsetIsUnknown) {
  const char* saved = std::getenv("COMPUTERNAME");
  // Copied into a string because changing the environment may invalidate the pointer that getenv
  // returned.
  const std::string kept = saved != nullptr ? saved : "";
  ::unsetenv("COMPUTERNAME");
  EXPECT_EQ(computer_name(), "unknown");
  ::setenv("COMPUTERNAME", "DESK 1", 1);
  EXPECT_EQ(computer_name(), "DESK 1");
  // Puts the variable back for later tests, telling a variable that was unset from one that was
  // empty. The checks above use EXPECT, so this runs even when they fail.
  if (saved != nullptr) {
    ::setenv("COMPUTERNAME", kept.c_str(), 1);
  } else {
    ::unsetenv("COMPUTERNAME");
  }
}

}  // namespace
}  // namespace velmora::account
