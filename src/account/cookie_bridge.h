#pragma once

// The bridge between the login view's cookie store and the program's own
// account requests: the Cookie header for a request address (the in-memory
// mirror first, then the view's store), and an answer's cookies written
// back into the view and then the mirror.
//
// The view's store is used on the main thread only, so each operation posts
// one step there and waits for its result through a one-shot channel, up to
// the caller's deadline. One operation runs at a time (cookie_operation_lock,
// held across every wait and released on every way out, also when the
// deadline drops the operation). Every step compares the login generation
// with the caller's: nothing read or written under an earlier login is used.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/cookie_manager.h"
#include "state/async_lock.h"
#include "state/http_client.h"

namespace velmora::account {

class SessionGuard;

inline constexpr std::string_view kCookieReadTimeoutText = "[cookie_read_timeout] 读取登录 Cookie 超时，请重试。";
inline constexpr std::string_view kCookieWriteTimeoutText = "[cookie_write_timeout] 写入登录 Cookie 超时，请重试。";
inline constexpr std::string_view kWebviewMissingText = "找不到可用的账号 WebView。";

using Deadline = std::chrono::steady_clock::time_point;

class CookieBridge {
 public:
  // `cookies` may be null (a shell without a cookie store: no view exists).
  CookieBridge(SessionGuard& guard, shell::CookieManager* cookies,
               std::function<Result<std::string>()> account_service_url);

  // The Cookie header's text, none when no cookie applies; `count` gets the
  // number of pairs on success.
  Result<std::optional<std::string>> read_login_cookies(std::uint64_t expected, std::string_view url,
                                                        Deadline deadline, std::size_t& count);
  // `url` is the answer's final address.
  Result<void> write_login_cookies(std::uint64_t expected, std::string_view url,
                                   const std::vector<state::HttpHeader>& headers, Deadline deadline);
  // "account-login", else "main"; none when neither exists.
  std::optional<std::string> locate_login_webview() const;

  state::AsyncLock& cookie_operation_lock() { return lock_; }

 private:
  SessionGuard& guard_;
  shell::CookieManager* cookies_;
  std::function<Result<std::string>()> account_service_url_;
  state::AsyncLock lock_;
};

}  // namespace velmora::account
