/*
 * Builds the Cookie header for an account request and stores an answer's cookies in the login
 * view, turning callback work on the main thread into blocking calls with a deadline. Both
 * operations take the lock, check the login generation, find a view, post one step and wait in
 * receive() for what the step or its completion handler sends through a SenderSlot. A read
 * combines the guard's in-memory cookies with the view's, while a write updates the view first and
 * the guard's copy last. The generation is checked again around each wait, because a login can
 * change while the caller is blocked.
 */
#include "account/cookie_bridge.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <variant>

#include "account/session_guard.h"
#include "account_cookies/cookie.h"
#include "core/runtime.h"
#include "env/url.h"

namespace velmora::account {
namespace {

using account_cookies::Cookie;

// Gives every text made here the same error code, so a caller can tell the causes apart only by
// the text.
Error failure(std::string_view text) { return make_error(ErrorCode::unavailable, std::string(text)); }

// The bracketed code in each text is what stage_error_class takes for the stage lines, so keep it
// when rewording the message. Read and write have separate texts for the same kind of failure.
constexpr std::string_view kUrlInvalid = "[cookie_url_invalid] 账号服务地址无效。";
constexpr std::string_view kWebviewMissing = "[webview_missing] 找不到可用的账号 WebView。";
constexpr std::string_view kViewGone = "[webview_destroyed] 登录窗口已销毁，请重试。";
constexpr std::string_view kReadNotPosted = "[webview_destroyed] 无法调度登录 Cookie 读取。";
constexpr std::string_view kWriteNotPosted = "[webview_destroyed] 无法调度登录 Cookie 写入。";
constexpr std::string_view kReadChannelClosed = "[webview_destroyed] 登录窗口已销毁，Cookie 回调已断开。";
constexpr std::string_view kWriteChannelClosed = "[webview_destroyed] 登录窗口已销毁，Cookie 写入已断开。";
constexpr std::string_view kReadManagerFailed = "[cookie_manager_failed] 无法获取登录 CookieManager，请重试。";
constexpr std::string_view kWriteManagerFailed = "[cookie_manager_failed] 无法获取登录 CookieManager。";
constexpr std::string_view kReadNotStarted = "[cookie_callback_failed] 无法发起登录 Cookie 读取。";
constexpr std::string_view kCallbackFailed = "[cookie_callback_failed] 登录 Cookie 回调失败，请重试。";
constexpr std::string_view kCallbackNoList = "[cookie_callback_failed] 登录 Cookie 回调缺少结果。";
constexpr std::string_view kCallbackNoCount = "[cookie_callback_failed] 无法读取 Cookie 数量。";
constexpr std::string_view kCallbackAttribute = "[cookie_callback_failed] 无法读取 Cookie 属性。";
constexpr std::string_view kWriteCancelled = "[cookie_write_timeout] Cookie 写入已取消。";
constexpr std::string_view kWriteFailed = "[cookie_write_failed] 写入登录 Cookie 失败，请重试。";

// A one-shot channel: one value, or closed without one when the last sender
// goes away; the receiver may leave first (then nothing it sends matters).
// The receiver also leaves when the runtime stops: a step posted to a main
// thread whose loop has ended never runs.
template <class T>
struct Channel {
  // Guards the fields below. The condition variable is the _any kind because only that one has
  // waits that take a stop token.
  std::mutex mutex;
  std::condition_variable_any changed;
  std::optional<T> value;
  bool closed = false;
  bool receiver_gone = false;

  // The first value closes the channel, so a second send, or one after the receiver left, is
  // dropped. The receiver can therefore move the value out after its wait without holding the
  // mutex.
  void send(T sent) {
    std::lock_guard lock(mutex);
    if (closed || receiver_gone) return;
    value = std::move(sent);
    closed = true;
    changed.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    changed.notify_all();
  }
  bool receiver_left() {
    std::lock_guard lock(mutex);
    return receiver_gone;
  }
};

// The sender, shared by the main-thread step and the completion handler;
// whichever produces the result takes it out. When the slot itself goes
// away unsent (a view that dropped its callback), the channel closes.
template <class T>
class SenderSlot {
 public:
  explicit SenderSlot(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
  // Runs when the last holder of the slot lets go. After a send channel_ is already empty, so only
  // an unsent slot closes its channel here.
  ~SenderSlot() {
    if (channel_) channel_->close();
  }
  // Swapping the channel out under the lock lets exactly one caller win: if the start of a read
  // reports a failure and the handler also answers, the later send finds nothing and does nothing.
  // The channel's own send runs after the slot's mutex is released.
  void send(T value) {
    std::shared_ptr<Channel<T>> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(channel_);
    }
    if (taken) taken->send(std::move(value));
  }
  // Also true once a result has been sent, since the slot then holds no channel.
  bool receiver_left() {
    std::lock_guard lock(mutex_);
    return !channel_ || channel_->receiver_left();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Channel<T>> channel_;
};

// A runtime stop is reported as deadline too; closed means the last sender went away without a
// value.
enum class Wait { value, closed, deadline };

template <class T>
Wait receive(Channel<T>& channel, Deadline deadline) {
  std::unique_lock lock(channel.mutex);
  // The wait returns the predicate's state, so a result that arrives just as the deadline passes
  // or the runtime stops still counts.
  if (!channel.changed.wait_until(lock, core::current_stop_token(), deadline, [&] { return channel.closed; })) {
    // Set while the mutex is still held, so no send can slip in between giving up and marking the
    // receiver as gone.
    channel.receiver_gone = true;
    return Wait::deadline;
  }
  return channel.value.has_value() ? Wait::value : Wait::closed;
}

// cookie_operation_lock, waited for up to the deadline (or the runtime's
// stop). A permit granted after the waiter left is dropped at once, which
// passes the lock on.
struct LockWait {
  std::mutex mutex;
  std::condition_variable_any granted;
  std::optional<state::AsyncLock::Permit> permit;
  bool abandoned = false;
};

// Turns the callback lock into a blocking wait; an empty result means no permit was obtained. The
// shared LockWait keeps the state alive for a grant that comes after this function has returned.
std::optional<state::AsyncLock::Permit> acquire_until(state::AsyncLock& lock, Deadline deadline) {
  auto wait = std::make_shared<LockWait>();
  lock.acquire([wait](state::AsyncLock::Permit permit) {
    std::unique_lock guard(wait->mutex);
    if (wait->abandoned) return;
    wait->permit.emplace(std::move(permit));
    wait->granted.notify_all();
  });
  // Locked only after acquire() has been called: a grant delivered inside that call takes the same
  // mutex and would deadlock if it were already held.
  std::unique_lock guard(wait->mutex);
  if (!wait->granted.wait_until(guard, core::current_stop_token(), deadline, [&] { return wait->permit.has_value(); })) {
    wait->abandoned = true;
    return std::nullopt;
  }
  return std::move(wait->permit);
}

using ReadOutcome = std::variant<std::vector<Cookie>, std::string>;
using WriteOutcome = std::optional<std::string>;  // none: written

// Texts for a failure delivered to the completion handler, as opposed to read_start_text, which
// covers a read that could not be started.
std::string_view read_answer_text(shell::CookieFailure failure) {
  switch (failure) {
    case shell::CookieFailure::missing_list:
      return kCallbackNoList;
    case shell::CookieFailure::count_failed:
      return kCallbackNoCount;
    case shell::CookieFailure::attribute_failed:
      return kCallbackAttribute;
    default:
      return kCallbackFailed;
  }
}

std::string_view read_start_text(shell::CookieFailure failure) {
  switch (failure) {
    case shell::CookieFailure::view_gone:
      return kViewGone;
    case shell::CookieFailure::manager_unavailable:
      return kReadManagerFailed;
    default:
      return kReadNotStarted;
  }
}

std::int64_t now_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Clamps instead of overflowing, which is undefined for signed integers. With a = 1700000000 and b
// the largest 64-bit value, max - b is 0, a is greater, and the result is the maximum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

// Converts a parsed response cookie into the view's record. One leading dot is removed, so
// ".example.com" becomes "example.com", and host_only separately carries whether subdomains are
// excluded. A missing path becomes "/".
shell::CookieWrite write_record(const Cookie& cookie) {
  shell::CookieWrite write;
  write.name = cookie.name;
  write.value = cookie.value;
  std::string domain = cookie.domain.value_or("");
  if (domain.starts_with('.')) domain.erase(0, 1);
  write.domain = std::move(domain);
  write.host_only = cookie.host_only;
  write.path = cookie.path.value_or("/");
  write.secure = cookie.secure;
  write.http_only = cookie.http_only;
  if (cookie.same_site.has_value()) {
    switch (*cookie.same_site) {
      case account_cookies::SameSite::strict:
        write.same_site = shell::CookieSameSite::strict;
        break;
      case account_cookies::SameSite::lax:
        write.same_site = shell::CookieSameSite::lax;
        break;
      case account_cookies::SameSite::none:
        write.same_site = shell::CookieSameSite::none;
        break;
    }
  }
  // Max-Age takes precedence over Expires. At 1700000000 a Max-Age of 3600 gives 1700003600; with
  // neither attribute, expires_unix keeps its default.
  if (cookie.max_age.has_value()) {
    write.expires_unix = saturating_add(now_unix_seconds(), *cookie.max_age);
  } else if (cookie.expires.has_value()) {
    write.expires_unix = cookie.expires;
  }
  return write;
}

}  // namespace

CookieBridge::CookieBridge(SessionGuard& guard, shell::CookieManager* cookies,
                           std::function<Result<std::string>()> account_service_url)
    : guard_(guard), cookies_(cookies), account_service_url_(std::move(account_service_url)) {}

// The order is the preference: the login view's store is used while that view exists. With a null
// manager no label is found, so both operations return before they would dereference cookies_.
std::optional<std::string> CookieBridge::locate_login_webview() const {
  if (cookies_ == nullptr) return std::nullopt;
  for (const char* label : {"account-login", "main"}) {
    if (cookies_->has_view(label)) return std::string(label);
  }
  return std::nullopt;
}

Result<std::optional<std::string>> CookieBridge::read_login_cookies(std::uint64_t expected, std::string_view url,
                                                                    Deadline deadline, std::size_t& count) {
  // The permit is a local, so the lock is held until this function returns by whichever path. Time
  // spent waiting for it counts against the same deadline as the cookie read.
  auto permit = acquire_until(lock_, deadline);
  if (!permit.has_value()) return failure(kCookieReadTimeoutText);
  if (auto changed = guard_.session_changed_error(expected)) return failure(*changed);
  auto base = account_service_url_();
  if (!base.has_value()) return base.error();

  std::vector<std::string> pairs;
  std::set<std::string> used;
  std::set<std::string> read;
  // The first value for a name wins, whatever its domain or path. Precedence is therefore the
  // order of the add calls: mirror then view for the request address, then mirror then view for
  // the service address.
  auto add = [&](const std::string& name, const std::string& value) {
    if (used.insert(name).second) pairs.push_back(name + "=" + value);
  };
  for (const std::string& address : {std::string(url), base.value()}) {
    // When the request address is the service address itself, the second pass is skipped and the
    // view is asked only once.
    if (!read.insert(address).second) continue;
    auto parsed = url::parse_url(address);
    if (!parsed.has_value()) return failure(kUrlInvalid);
    auto native = guard_.read_native_cookies(expected, parsed.value());
    if (!native.has_value()) return native.error();
    for (const auto& pair : native.value()) add(pair.name, pair.value);
    if (auto changed = guard_.session_changed_error(expected)) return failure(*changed);
    auto label = locate_login_webview();
    if (!label.has_value()) return failure(kWebviewMissing);

    auto channel = std::make_shared<Channel<ReadOutcome>>();
    auto slot = std::make_shared<SenderSlot<ReadOutcome>>(channel);
    const std::string normalised = parsed.value().href;
    // The step can still run after this function has timed out, so it captures no reference to
    // locals. The manager and the guard are captured as raw pointers and must outlive any posted
    // step.
    shell::CookieManager* cookies = cookies_;
    SessionGuard* guard = &guard_;
    const bool posted = cookies->post([cookies, guard, slot, label = *label, normalised, expected, deadline] {
      // The step may have sat in the main thread's queue, so the generation and the deadline are
      // checked again before the store is touched. The handler repeats both checks because its
      // answer may come later still.
      if (auto changed = guard->session_changed_error(expected)) return slot->send(*changed);
      if (std::chrono::steady_clock::now() >= deadline) return slot->send(std::string(kCookieReadTimeoutText));
      auto started = cookies->get_cookies(label, normalised, [guard, slot, expected, deadline](shell::CookieRead answer) {
        if (auto changed = guard->session_changed_error(expected)) return slot->send(*changed);
        if (std::chrono::steady_clock::now() >= deadline) return slot->send(std::string(kCookieReadTimeoutText));
        if (const auto* failed = std::get_if<shell::CookieFailure>(&answer)) {
          return slot->send(std::string(read_answer_text(*failed)));
        }
        std::vector<Cookie> list;
        for (auto& web : std::get<std::vector<shell::WebCookie>>(answer)) {
          Cookie cookie;
          cookie.name = std::move(web.name);
          cookie.value = std::move(web.value);
          cookie.domain = std::move(web.domain);
          cookie.path = std::move(web.path);
          cookie.secure = web.secure;
          cookie.http_only = web.http_only;
          list.push_back(std::move(cookie));
        }
        slot->send(std::move(list));
      });
      // A returned failure means the read did not start, so it is sent from here rather than left
      // to the handler.
      if (started.has_value()) slot->send(std::string(read_start_text(*started)));
    });
    // Keeping this reference would stop a dropped callback from closing the channel, and receive()
    // would then wait out the whole deadline.
    slot.reset();  // the posted step and its handler hold the sender now

    ReadOutcome outcome;
    if (!posted) {
      outcome = std::string(kReadNotPosted);
    } else {
      switch (receive(*channel, deadline)) {
        case Wait::deadline:
          return failure(kCookieReadTimeoutText);
        case Wait::closed:
          outcome = std::string(kReadChannelClosed);
          break;
        case Wait::value:
          outcome = std::move(*channel->value);
          break;
      }
    }
    // A new login epoch outranks whatever happened to the view meanwhile.
    if (auto changed = guard_.session_changed_error(expected)) {
      // Overwrites even a list that arrived: cookies read under an earlier login, or from a view
      // that has since gone, are not used.
      outcome = *changed;
    } else if (!cookies_->has_view(*label)) {
      outcome = std::string(kViewGone);
    }
    if (const auto* error = std::get_if<std::string>(&outcome)) return failure(*error);
    // The view's answer is filtered again against the request address, so a cookie it returned too
    // broadly does not reach the header.
    std::vector<Cookie> matching;
    for (auto& cookie : std::get<std::vector<Cookie>>(outcome)) {
      if (account_cookies::cookie_matches_url(cookie, parsed.value())) matching.push_back(std::move(cookie));
    }
    // Longer paths go first, so for one name a cookie at "/api" (4 characters) beats one at "/"
    // (1). The stable sort keeps the view's order among equal lengths.
    std::stable_sort(matching.begin(), matching.end(), [](const Cookie& a, const Cookie& b) {
      return a.path.value_or("/").size() > b.path.value_or("/").size();
    });
    for (const auto& cookie : matching) add(cookie.name, cookie.value);
  }
  if (auto changed = guard_.session_changed_error(expected)) return failure(*changed);
  // Reached on success only, so a failed read leaves the caller's count untouched; a read that
  // finds no cookies sets it to 0.
  count = pairs.size();
  if (pairs.empty()) return std::optional<std::string>();
  std::string header;
  for (const auto& pair : pairs) {
    if (!header.empty()) header += "; ";
    header += pair;
  }
  return std::optional<std::string>(std::move(header));
}

Result<void> CookieBridge::write_login_cookies(std::uint64_t expected, std::string_view url,
                                               const std::vector<state::HttpHeader>& headers, Deadline deadline) {
  auto permit = acquire_until(lock_, deadline);
  if (!permit.has_value()) return failure(kCookieWriteTimeoutText);
  if (auto changed = guard_.session_changed_error(expected)) return failure(*changed);
  auto parsed = url::parse_url(url);
  if (!parsed.has_value()) return failure(account_cookies::kCookieHostMissingText);
  const std::vector<std::string> set_cookies = account_cookies::set_cookie_values(headers);
  auto cookies = account_cookies::parse_response_cookies(parsed.value(), set_cookies);
  if (!cookies.has_value()) return cookies.error();
  // An answer without cookies succeeds here, before a view is looked for, so it needs none.
  if (cookies.value().empty()) return {};
  if (auto changed = guard_.session_changed_error(expected)) return failure(*changed);
  auto label = locate_login_webview();
  if (!label.has_value()) return failure(kWebviewMissing);

  std::vector<shell::CookieWrite> writes;
  for (const auto& cookie : cookies.value()) writes.push_back(write_record(cookie));
  auto channel = std::make_shared<Channel<WriteOutcome>>();
  auto slot = std::make_shared<SenderSlot<WriteOutcome>>(channel);
  shell::CookieManager* manager = cookies_;
  SessionGuard* guard = &guard_;
  const bool posted = manager->post([manager, guard, slot, label = *label, writes = std::move(writes), expected,
                                     deadline] {
    if (auto changed = guard->session_changed_error(expected)) return slot->send(*changed);
    if (std::chrono::steady_clock::now() >= deadline) return slot->send(std::string(kCookieWriteTimeoutText));
    // If the caller has already given up, nothing is written to the view, and the text sent here
    // reaches nobody.
    if (slot->receiver_left()) return slot->send(std::string(kWriteCancelled));
    // The deadline is checked before each cookie and the first failure ends the loop. Cookies
    // already set stay in the view, and the guard's copy is then not updated.
    for (const auto& write : writes) {
      if (std::chrono::steady_clock::now() >= deadline) return slot->send(std::string(kCookieWriteTimeoutText));
      if (auto failed = manager->set_cookie(label, write)) {
        switch (*failed) {
          case shell::CookieFailure::view_gone:
            return slot->send(std::string(kViewGone));
          case shell::CookieFailure::manager_unavailable:
            return slot->send(std::string(kWriteManagerFailed));
          default:
            return slot->send(std::string(kWriteFailed));
        }
      }
    }
    slot->send(std::nullopt);
  });
  // Leaves the posted step as the only holder, so a step destroyed without running closes the
  // channel and ends the wait below early.
  slot.reset();
  if (!posted) return failure(kWriteNotPosted);
  switch (receive(*channel, deadline)) {
    case Wait::deadline:
      return failure(kCookieWriteTimeoutText);
    case Wait::closed:
      return failure(kWriteChannelClosed);
    case Wait::value:
      break;
  }
  if (auto error = *channel->value) return failure(*error);
  if (auto changed = guard_.session_changed_error(expected)) return failure(*changed);
  // The guard's copy is updated last, after the view accepted every cookie and the generation
  // still matched. It gets the raw Set-Cookie values, not the converted records, and the lock is
  // still held.
  return guard_.record_native_cookies(expected, parsed.value(), set_cookies);
}

}  // namespace velmora::account
