#pragma once

// Cookies as the account service sets them and as the login view holds them:
// the parsed record, the Set-Cookie parser (RFC 6265 section 5.2 with its
// cookie-date algorithm), and the rules that decide whether a cookie goes
// with a request address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "env/url.h"

namespace velmora::account_cookies {

enum class SameSite { strict, lax, none };

struct Cookie {
  std::string name;
  std::string value;
  std::optional<std::string> domain{};  // the Domain attribute as given; one leading "." is ignored where used
  std::optional<std::string> path{};
  std::optional<std::int64_t> expires{};  // seconds since the epoch, UTC
  std::optional<std::int64_t> max_age{};  // seconds
  bool secure = false;
  bool http_only = false;
  std::optional<SameSite> same_site{};
  // Set when an answer gave no Domain attribute and the answering host was
  // taken: the web view must keep such a cookie to that host alone.
  bool host_only = false;
  friend bool operator==(const Cookie&, const Cookie&) = default;
};

// One Set-Cookie value; nothing when RFC 6265 ignores it (no "=", an empty
// name). Unparseable attribute values are ignored, not the cookie.
std::optional<Cookie> parse_set_cookie(std::string_view header);
// RFC 6265 section 5.1.1; nothing when the text is not a cookie date.
std::optional<std::int64_t> parse_cookie_date(std::string_view text);

// Only tab and 0x20-0x7E: anything else in a Set-Cookie value refuses it.
bool is_cookie_header_text(std::string_view header);

bool cookie_domain_matches(std::string_view host, std::string_view domain);
bool cookie_path_matches(std::string_view request_path, std::string_view cookie_path);
std::string default_cookie_path(std::string_view path);
bool cookie_matches_url(const Cookie& cookie, const url::ParsedUrl& address);

struct CookiePair {
  std::string name;
  std::string value;
  friend bool operator==(const CookiePair&, const CookiePair&) = default;
};

// The values of every Set-Cookie header (any letter case), in header order.
template <class Headers>
std::vector<std::string> set_cookie_values(const Headers& headers);

// The cookies of an answer, checked before they are written into the login
// view: every one printable, parseable, and for the answering host.
inline constexpr std::string_view kCookieInvalidText = "[cookie_invalid] Cookie 响应格式无效。";
inline constexpr std::string_view kCookieHostMissingText = "[cookie_domain_invalid] Cookie 响应地址缺少域名。";
inline constexpr std::string_view kCookieDomainMismatchText = "[cookie_domain_invalid] Cookie 域名与账号响应不匹配。";
Result<std::vector<Cookie>> parse_response_cookies(const url::ParsedUrl& response_url,
                                                   const std::vector<std::string>& set_cookie_headers);

}  // namespace velmora::account_cookies

#include "account_cookies/cookie_headers.inl"
