#pragma once

// The cookie store of the web views' shared profile, as the account module
// reaches it: one store for every view (the login view and the main window
// share a profile). Its calls are made on the shell's main thread only; a
// read answers later, also on the main thread, exactly once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora::shell {

enum class CookieFailure {
  invalid = 0,
  view_gone,            // no core view behind the label any more
  manager_unavailable,  // the profile's cookie store could not be had
  call_failed,          // the read could not be started
  callback_failed,      // the read ended with a failure status
  missing_list,
  count_failed,
  attribute_failed,
  write_failed,
};

struct WebCookie {
  std::string name;
  std::string value;
  std::string domain;  // as the store holds it: a leading "." for a domain cookie
  std::string path;
  bool secure = false;
  bool http_only = false;
  friend bool operator==(const WebCookie&, const WebCookie&) = default;
};

enum class CookieSameSite { strict, lax, none };

struct CookieWrite {
  std::string name;
  std::string value;
  std::string domain;  // without a leading "."
  bool host_only = false;  // the answer gave no Domain attribute
  std::string path;
  bool secure = false;
  bool http_only = false;
  std::optional<CookieSameSite> same_site;
  std::optional<std::int64_t> expires_unix;  // none: a session cookie
};

using CookieRead = std::variant<std::vector<WebCookie>, CookieFailure>;

class CookieManager {
 public:
  virtual ~CookieManager() = default;
  // Any thread: whether a view (or window) with this label exists.
  virtual bool has_view(const std::string& label) = 0;
  // Any thread: runs `task` on the main thread; false when the loop takes
  // no more work.
  virtual bool post(std::function<void()> task) = 0;
  // Main thread: the cookies the store holds for `url`; `done` runs later on
  // the main thread. A failure to start is returned and `done` never runs.
  virtual std::optional<CookieFailure> get_cookies(const std::string& label, const std::string& url,
                                                   std::function<void(CookieRead)> done) = 0;
  // Main thread: adds or replaces one cookie.
  virtual std::optional<CookieFailure> set_cookie(const std::string& label, const CookieWrite& cookie) = 0;
  // Main thread: empties the profile's HTTP cache, so that no answer of the
  // ended session (its token, its cookie's value) stays there.
  virtual void clear_http_cache() = 0;
};

}  // namespace velmora::shell
