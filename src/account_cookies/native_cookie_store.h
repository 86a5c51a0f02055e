#pragma once

// The in-memory mirror of the cookies that account answers set, consulted
// before the login view's own cookies. Never written to disk. At most one
// record per (name, domain, path); a replaced record moves to the end, so the
// list is in order of last update.
//
// C++ mutexes do not poison: an update that fails midway (an exception out
// of the list's work) marks the store unusable for the rest of the process,
// since the list may be half changed. Reads and updates then fail, and a
// reset leaves it alone.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "account_cookies/cookie.h"
#include "common/result.h"

namespace velmora::account_cookies {

inline constexpr std::string_view kCookieStoreFailedText = "[cookie_store_failed] 原生账号 Cookie 状态不可用。";

using CookieUrl = url::ParsedUrl;

struct NativeCookie {
  std::string name;
  std::string value;   // never empty
  std::string domain;  // no leading ".", A-Z lowered
  std::string path;    // begins with "/"
  bool host_only = false;
  bool secure = false;
  friend bool operator==(const NativeCookie&, const NativeCookie&) = default;
};

class NativeCookieStore {
 public:
  // The (name, value) pairs for an address, longest path first.
  Result<std::vector<CookiePair>> lookup(const url::ParsedUrl& address) const;
  // Applies an answer's Set-Cookie values; what cannot be used is skipped.
  // `now_unix` is the current UTC time in whole seconds.
  Result<void> capture(const url::ParsedUrl& response_url, const std::vector<std::string>& set_cookie_headers,
                       std::int64_t now_unix);
  // Empties the list; an unusable store is left as it is.
  void reset();
  std::vector<NativeCookie> records() const;
  bool usable() const;

  // Called inside every update after the first change, so tests can make an
  // update fail midway.
  void set_fault_injection_for_test(std::function<void()> fault) { fault_ = std::move(fault); }

 private:
  mutable std::mutex mutex_;
  std::vector<NativeCookie> cookies_;
  bool unusable_ = false;
  std::function<void()> fault_;
};

}  // namespace velmora::account_cookies
