#pragma once

// The cookie bridge over the headless shell's cookie store. The test thread
// plays the shell's main thread: it runs posted work while an operation
// waits on another thread.

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "account/cookie_bridge.h"
#include "account/session_guard.h"
#include "tests/support/core_test_support.h"

namespace velmora::account::testing {

struct BridgeWorld {
  BridgeWorld() { core.add_window("main"); }

  // Runs `operation` on a thread of its own, pumping the main thread until it ends.
  template <class F>
  auto pumped(F operation) -> decltype(operation()) {
    auto future = std::async(std::launch::async, std::move(operation));
    while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) core.shell.run_pending();
    core.shell.run_pending();
    return future.get();
  }

  Result<std::optional<std::string>> read(const std::string& url, std::size_t* count = nullptr,
                                          std::chrono::milliseconds within = std::chrono::seconds(5)) {
    return pumped([&, expected = guard.current_generation()] {
      std::size_t n = 0;
      auto header = bridge.read_login_cookies(expected, url, std::chrono::steady_clock::now() + within, n);
      if (count != nullptr) *count = n;
      return header;
    });
  }

  Result<void> write(const std::string& url, std::vector<state::HttpHeader> headers,
                     std::chrono::milliseconds within = std::chrono::seconds(5)) {
    return pumped([&, expected = guard.current_generation()] {
      return bridge.write_login_cookies(expected, url, headers, std::chrono::steady_clock::now() + within);
    });
  }

  shell::HeadlessCookieManager& jar() { return core.shell.cookies(); }

  core_test::CoreApp core;
  SessionGuard guard;
  std::string base = "https://acc.example.test";
  CookieBridge bridge{guard, &core.shell.cookies(), [this]() -> Result<std::string> { return base; }};
};

}  // namespace velmora::account::testing
