/*
 * Keeps the cookies from account answers in one list behind a mutex and picks those that fit an
 * address. capture parses each header, settles its domain and path, removes the record with the
 * same key and appends the new one; lookup filters that list and orders it for sending. An
 * exception during capture sets a flag that makes later lookups and captures fail.
 */
#include "account_cookies/native_cookie_store.h"

#include <algorithm>
#include <exception>

#include "common/text.h"

namespace velmora::account_cookies {
namespace {

// The host must already be lowered: a host-only record is compared exactly, and its stored domain
// is in lower case.
bool applies(const NativeCookie& cookie, const std::string& host, const url::ParsedUrl& address) {
  const bool domain_ok = cookie.host_only ? host == cookie.domain : cookie_domain_matches(host, cookie.domain);
  return domain_ok && cookie_path_matches(address.path, cookie.path) && (!cookie.secure || address.scheme == "https");
}

}  // namespace

Result<std::vector<CookiePair>> NativeCookieStore::lookup(const url::ParsedUrl& address) const {
  std::lock_guard lock(mutex_);
  if (unusable_) return make_error(ErrorCode::unavailable, std::string(kCookieStoreFailedText));
  if (!address.has_host()) return std::vector<CookiePair>{};
  const std::string host = text::ascii_lower(address.host);
  // Points into the held list instead of copying records. The pointers stay valid because the lock
  // is held until the pairs are built.
  std::vector<const NativeCookie*> kept;
  for (const NativeCookie& cookie : cookies_) {
    if (applies(cookie, host, address)) kept.push_back(&cookie);
  }
  // The sort is stable, so cookies with paths of equal length keep the list's order, the least
  // recently updated first.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const NativeCookie* a, const NativeCookie* b) { return a->path.size() > b->path.size(); });
  std::vector<CookiePair> pairs;
  pairs.reserve(kept.size());
  for (const NativeCookie* cookie : kept) pairs.push_back({cookie->name, cookie->value});
  return pairs;
}

Result<void> NativeCookieStore::capture(const url::ParsedUrl& response_url,
                                        const std::vector<std::string>& set_cookie_headers, std::int64_t now_unix) {
  std::lock_guard lock(mutex_);
  if (unusable_) return make_error(ErrorCode::unavailable, std::string(kCookieStoreFailedText));
  try {
    for (const std::string& header : set_cookie_headers) {
      // Skips a header it cannot use, where parse_response_cookies would refuse the whole answer.
      if (!is_cookie_header_text(header)) continue;
      auto cookie = parse_set_cookie(header);
      if (!cookie.has_value()) continue;
      std::string domain;
      if (cookie->domain.has_value()) {
        domain = *cookie->domain;
        if (domain.starts_with('.')) domain.erase(0, 1);
      } else {
        if (!response_url.has_host()) continue;
        domain = response_url.host;
      }
      const std::string path = cookie->path.has_value() && !cookie->path->empty() && cookie->path->front() == '/'
                                   ? *cookie->path
                                   : default_cookie_path(response_url.path);
      // An Expires in the past removes the cookie even beside a positive Max-Age.
      const bool removal = cookie->value.empty() || (cookie->max_age.has_value() && *cookie->max_age <= 0) ||
                           (cookie->expires.has_value() && *cookie->expires <= now_unix);
      std::size_t dots = 0;
      while (dots < domain.size() && domain[dots] == '.') ++dots;
      // The lowered domain without leading dots is part of the record's key, so ".Example.com" and
      // "example.com" replace each other.
      const std::string key = text::ascii_lower(std::string_view(domain).substr(dots));
      if (!response_url.has_host() || !cookie_domain_matches(response_url.host, key)) continue;
      // Removes the old record in both cases: for a removal this is the whole work, for an update
      // it lets the new record go to the end.
      std::erase_if(cookies_, [&](const NativeCookie& held) {
        return held.name == cookie->name && held.domain == key && held.path == path;
      });
      // Sits between the erase and the append, the point where a failure leaves the old cookie
      // gone and the new one not yet held.
      if (fault_) fault_();
      if (!removal) {
        cookies_.push_back(NativeCookie{cookie->name, cookie->value, key, path, !cookie->domain.has_value(),
                                        cookie->secure});
      }
    }
  } catch (const std::exception&) {
    unusable_ = true;
    return make_error(ErrorCode::internal, std::string(kCookieStoreFailedText));
  }
  return {};
}

void NativeCookieStore::reset() {
  std::lock_guard lock(mutex_);
  if (!unusable_) cookies_.clear();
}

// Returns a copy, and does so even when the store is unusable.
std::vector<NativeCookie> NativeCookieStore::records() const {
  std::lock_guard lock(mutex_);
  return cookies_;
}

bool NativeCookieStore::usable() const {
  std::lock_guard lock(mutex_);
  return !unusable_;
}

}  // namespace velmora::account_cookies
