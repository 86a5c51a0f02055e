/*
 * Keeps a cookie jar in memory and answers the cookie calls from it, with switches that make a
 * call fail, wait or stay unanswered. A read checks the window, takes a planned failure, counts
 * itself and runs the hook, and then hands its answer to the shell's queue or to the held list.
 * Writes change the jar at once. The jar, the records and the switches share one mutex, which is
 * not recursive, so the hook and the read callbacks run with it released.
 */
#include "shell/headless_cookie_manager.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "shell/shell.h"

namespace velmora::shell {

bool HeadlessCookieManager::has_view(const std::string& label) { return shell_.has_window(label); }

// False means the task was not queued and will not run.
bool HeadlessCookieManager::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (refuse_posts_) return false;
  }
  shell_.post(std::move(task));
  return true;
}

// Erasing the entry makes a planned failure hit one call; the next call of that name goes through.
std::optional<CookieFailure> HeadlessCookieManager::take_failure(const std::string& operation) {
  std::lock_guard lock(mutex_);
  auto found = failures_.find(operation);
  if (found == failures_.end()) return std::nullopt;
  const CookieFailure failure = found->second;
  failures_.erase(found);
  return failure;
}

// When a failure is returned, done is not called. An empty result only says that the read has
// started.
std::optional<CookieFailure> HeadlessCookieManager::get_cookies(const std::string& label, const std::string& url,
                                                                std::function<void(CookieRead)> done) {
  if (!shell_.has_window(label)) return CookieFailure::view_gone;
  if (auto failure = take_failure("get_cookies")) return failure;
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    ++reads_;
    hook = on_read_;
  }
  if (hook) hook(url);
  {
    // Looked at after the hook, so a hook can call drop_next_answer() for the very read it is
    // watching.
    std::lock_guard lock(mutex_);
    if (std::exchange(drop_next_, false)) return std::nullopt;
  }
  // Both the failure and the jar are looked up when the answer runs, so a held read sees cookies
  // written while it waited.
  auto answer = [this, done = std::move(done)]() {
    if (auto failure = take_failure("read_answer")) {
      done(*failure);
      return;
    }
    // The whole jar: which cookies go with the address is the reader's rule.
    done(jar());
  };
  std::lock_guard lock(mutex_);
  if (hold_) {
    held_.push_back(std::move(answer));
  } else {
    shell_.post(std::move(answer));
  }
  return std::nullopt;
}

std::optional<CookieFailure> HeadlessCookieManager::set_cookie(const std::string& label, const CookieWrite& cookie) {
  if (!shell_.has_window(label)) return CookieFailure::view_gone;
  if (auto failure = take_failure("set_cookie")) return failure;
  // The leading dot keeps the two kinds apart: a host-only "example.com" cookie and a
  // ".example.com" cookie of the same name and path both stay in the jar.
  const std::string domain = cookie.host_only ? cookie.domain : "." + cookie.domain;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::lock_guard lock(mutex_);
  writes_.push_back(cookie);
  // Name, domain and path identify a cookie, so the old one goes first, whatever follows.
  std::erase_if(jar_, [&](const WebCookie& held) {
    return held.name == cookie.name && held.domain == domain && held.path == cookie.path;
  });
  // An expiry that is not in the future makes the write a deletion: with now at 1000, 1000 removes
  // the cookie and 1001 stores it. No expiry stores it too.
  if (!cookie.expires_unix.has_value() || *cookie.expires_unix > now) {
    jar_.push_back(WebCookie{cookie.name, cookie.value, domain, cookie.path, cookie.secure, cookie.http_only});
  }
  return std::nullopt;
}

void HeadlessCookieManager::fail_next(const std::string& operation, CookieFailure failure) {
  std::lock_guard lock(mutex_);
  failures_[operation] = failure;
}

void HeadlessCookieManager::refuse_posts(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_posts_ = refuse;
}

// Turning this off does not answer the reads already waiting; release_reads() does.
void HeadlessCookieManager::hold_reads(bool hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
}

void HeadlessCookieManager::release_reads() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  // Posted in the order the reads began. Holding stays on for later reads if it was on.
  for (auto& answer : held) shell_.post(std::move(answer));
}

void HeadlessCookieManager::drop_held_reads() {
  std::lock_guard lock(mutex_);
  held_.clear();
}

void HeadlessCookieManager::drop_next_answer() {
  std::lock_guard lock(mutex_);
  drop_next_ = true;
}

void HeadlessCookieManager::on_read(std::function<void(const std::string& url)> hook) {
  std::lock_guard lock(mutex_);
  on_read_ = std::move(hook);
}

void HeadlessCookieManager::put(WebCookie cookie) {
  std::lock_guard lock(mutex_);
  jar_.push_back(std::move(cookie));
}

std::vector<WebCookie> HeadlessCookieManager::jar() {
  std::lock_guard lock(mutex_);
  return jar_;
}

std::vector<CookieWrite> HeadlessCookieManager::writes() {
  std::lock_guard lock(mutex_);
  return writes_;
}

int HeadlessCookieManager::reads() {
  std::lock_guard lock(mutex_);
  return reads_;
}

void HeadlessCookieManager::clear_http_cache() {
  std::lock_guard lock(mutex_);
  ++http_cache_clears_;
}

int HeadlessCookieManager::http_cache_clears() {
  std::lock_guard lock(mutex_);
  return http_cache_clears_;
}

}  // namespace velmora::shell
