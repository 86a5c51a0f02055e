#pragma once

// The account world with its request layer over an in-process stand-in of
// the account service: the store, guard and recording neighbours of
// AccountWorld, the cookie bridge over the headless shell's store, and a
// pump that plays the shell's main thread while account work runs.

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "account/account_requests.h"
#include "account/cookie_bridge.h"
#include "tests/account/account_fixture.h"
#include "tests/support/local_http_server.h"

namespace velmora::account::testing {

struct ServiceWorld : AccountWorld {
  ServiceWorld() {
    base = server.base_url();
    account->cookies = std::make_shared<CookieBridge>(guard(), &core.shell.cookies(), [this]() -> Result<std::string> { return base; });
    AccountRequestSeams seams;
    seams.account_service_url = [this]() -> Result<std::string> { return base; };
    seams.device_id = [] { return Result<std::string>(std::string("device-1")); };
    seams.computer_name = [] { return std::string("unknown"); };
    seams.now_unix_ms = [] { return std::int64_t{1700000000123}; };
    account->requests = std::make_shared<AccountRequests>(guard(), *account->cookies,
                                                          state::HttpClient::create(std::chrono::seconds(5)).value(),
                                                          std::move(seams));
  }

  // Runs `operation` on a thread of its own, pumping the main thread until it ends.
  template <class F>
  auto pumped(F operation) -> decltype(operation()) {
    auto future = std::async(std::launch::async, std::move(operation));
    while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) core.shell.run_pending();
    core.shell.run_pending();
    return future.get();
  }

  // Answers `path` with `status` and the JSON `body`.
  void answer(const std::string& path, std::string body, int status = 200) {
    server.get(path, [body = std::move(body), status](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(body, "application/json");
    });
  }

  std::vector<std::string> paths() {
    std::vector<std::string> seen;
    for (const auto& request : server.requests()) seen.push_back(request.path);
    return seen;
  }

  void store_login(records::LoginState login, std::optional<std::string> token = std::nullopt) {
    local->data.login = std::move(login);
    local->data.account_session_token = std::move(token);
  }

  test_support::LocalHttpServer server;
  std::string base;
};

}  // namespace velmora::account::testing
