#pragma once

// The headless shell's cookie store: a plain jar behind the shell's main
// thread, which a test can make fail call by call, answer late, refuse posts
// and watch (a hook runs at every read, where a test can close the view or
// start a new login epoch mid-read).

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/cookie_manager.h"

namespace velmora::shell {

class Shell;

class HeadlessCookieManager final : public CookieManager {
 public:
  explicit HeadlessCookieManager(Shell& shell) : shell_(shell) {}

  bool has_view(const std::string& label) override;
  bool post(std::function<void()> task) override;
  std::optional<CookieFailure> get_cookies(const std::string& label, const std::string& url,
                                           std::function<void(CookieRead)> done) override;
  std::optional<CookieFailure> set_cookie(const std::string& label, const CookieWrite& cookie) override;
  void clear_http_cache() override;

  // The test's side. Operations: "get_cookies" (fails to start), "read_answer"
  // (answers with the failure), "set_cookie".
  void fail_next(const std::string& operation, CookieFailure failure);
  void refuse_posts(bool refuse);
  // While held, reads wait; release_reads() answers them (on the main thread).
  void hold_reads(bool hold);
  void release_reads();
  // Never answer the held reads: their callbacks are dropped.
  void drop_held_reads();
  // The next read starts but its callback is dropped unanswered (a view torn
  // down under a pending read).
  void drop_next_answer();
  void on_read(std::function<void(const std::string& url)> hook);
  void put(WebCookie cookie);
  std::vector<WebCookie> jar();
  std::vector<CookieWrite> writes();
  int reads();
  int http_cache_clears();

 private:
  std::optional<CookieFailure> take_failure(const std::string& operation);

  Shell& shell_;
  std::mutex mutex_;
  std::vector<WebCookie> jar_;
  std::vector<CookieWrite> writes_;
  std::map<std::string, CookieFailure> failures_;
  bool refuse_posts_ = false;
  bool hold_ = false;
  bool drop_next_ = false;
  std::vector<std::function<void()>> held_;
  std::function<void(const std::string&)> on_read_;
  int reads_ = 0;
  int http_cache_clears_ = 0;
};

}  // namespace velmora::shell
