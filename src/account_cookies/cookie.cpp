/*
 * Turns Set-Cookie text into Cookie records and decides which addresses a record fits.
 * parse_response_cookies is the strict entry: it refuses the whole answer at the first header it
 * cannot accept, then fills a missing domain or path from the response address. The parser under
 * it is lenient and drops only the attribute it cannot read. Domain and path matching serve both
 * the check on an answer and the later choice of cookies for a request. Nothing is kept between
 * calls.
 */
#include "account_cookies/cookie.h"

#include <array>
#include <chrono>
#include <limits>

namespace velmora::account_cookies {
namespace {

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_wsp(std::string_view text) {
  while (!text.empty() && is_wsp(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_wsp(text.back())) text.remove_suffix(1);
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The colon (0x3A) and the digits are left out of the ranges, so "07:08:09" stays one token while
// "05-Mar-24" splits into three. Bytes from 0x80 up count as token characters.
bool is_date_delimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// 1*max DIGIT at the front, then the end or a non-digit; the value.
std::optional<int> leading_number(std::string_view token, std::size_t min_digits, std::size_t max_digits,
                                  std::size_t& used) {
  std::size_t digits = 0;
  while (digits < token.size() && is_digit(token[digits])) ++digits;
  // The whole run of digits is counted before the limit is tested, so "2024" with a maximum of 2
  // gives nothing instead of 20. That keeps a year from being taken for a day.
  if (digits < min_digits || digits > max_digits) return std::nullopt;
  int value = 0;
  // Cannot overflow with the callers here, which allow four digits at most.
  for (std::size_t i = 0; i < digits; ++i) value = value * 10 + (token[i] - '0');
  used = digits;
  return value;
}

// Reads three fields of one or two digits with ":" between them. "7:08:09" passes, "07:08" fails
// for want of a second colon. Text after the last field is ignored unless it is a further digit,
// and ranges are left to parse_cookie_date.
std::optional<std::array<int, 3>> time_of(std::string_view token) {
  std::array<int, 3> fields{};
  for (int field = 0; field < 3; ++field) {
    std::size_t used = 0;
    auto number = leading_number(token, 1, 2, used);
    if (!number.has_value()) return std::nullopt;
    fields[static_cast<std::size_t>(field)] = *number;
    token.remove_prefix(used);
    if (field < 2) {
      if (token.empty() || token.front() != ':') return std::nullopt;
      token.remove_prefix(1);
    }
  }
  return fields;
}

std::optional<int> month_of(std::string_view token) {
  static constexpr std::array<std::string_view, 12> names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                             "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.size() < 3) return std::nullopt;
  // Only the first three letters count, in any case: "November" becomes "nov", index 10, month 11.
  const std::string prefix = text::ascii_lower(token.substr(0, 3));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (prefix == names[i]) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

// The month must be 1 to 12, since it indexes the table. 2000 is a leap year through the 400 rule,
// 1900 is not.
int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[static_cast<std::size_t>(month - 1)];
}

std::optional<std::int64_t> max_age_of(std::string_view value) {
  if (value.empty() || !(is_digit(value.front()) || value.front() == '-')) return std::nullopt;
  const bool negative = value.front() == '-';
  std::string_view digits = negative ? value.substr(1) : value;
  if (digits.empty()) return std::nullopt;
  std::int64_t seconds = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    // Saturate: a huge age is simply far in the future (or the past).
    if (seconds > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
      seconds = std::numeric_limits<std::int64_t>::max();
      // Goes on instead of stopping, so that a non-digit later in the text still refuses the
      // value. Once saturated, the sum stays at the maximum.
      continue;
    }
    seconds = seconds * 10 + (c - '0');
  }
  // Negating is in range even after saturation, because the lowest int64 lies one below the
  // negated maximum.
  return negative ? -seconds : seconds;
}

}  // namespace

// Each token fills at most one slot, the first still empty that it fits. In "Tue, 05 Mar 2024
// 07:08:09 GMT", "Tue" fits none, 05 is the day, Mar the month, 2024 the year, then comes the
// time, and "GMT" is passed over.
std::optional<std::int64_t> parse_cookie_date(std::string_view text) {
  std::optional<std::array<int, 3>> time;
  std::optional<int> day;
  std::optional<int> month;
  std::optional<int> year;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_date_delimiter(static_cast<unsigned char>(text[at]))) ++at;
    const std::size_t start = at;
    while (at < text.size() && !is_date_delimiter(static_cast<unsigned char>(text[at]))) ++at;
    if (at == start) break;
    const std::string_view token = text.substr(start, at - start);
    std::size_t used = 0;
    if (!time.has_value() && (time = time_of(token)).has_value()) continue;
    // The day is tried before the year, so in "05 Mar 24" the 05 becomes the day and the 24,
    // finding that slot taken, falls through to the year.
    if (!day.has_value() && (day = leading_number(token, 1, 2, used)).has_value()) continue;
    if (!month.has_value() && (month = month_of(token)).has_value()) continue;
    if (!year.has_value()) year = leading_number(token, 2, 4, used);
  }
  if (!time.has_value() || !day.has_value() || !month.has_value() || !year.has_value()) return std::nullopt;
  int full_year = *year;
  // Two-digit years: 94 becomes 1994 and 24 becomes 2024. A three-digit year such as 124 is left
  // alone and fails the 1601 limit below.
  if (full_year >= 70 && full_year <= 99) full_year += 1900;
  if (full_year >= 0 && full_year <= 69) full_year += 2000;
  const auto [hour, minute, second] = *time;
  if (*day < 1 || *day > 31 || full_year < 1601 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // Refuses 30 February here; the conversion to sys_days would otherwise roll it over into March.
  // The month is already 1 to 12, as month_of gives nothing else.
  if (*day > days_in_month(full_year, *month)) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(std::chrono::year(full_year) / static_cast<unsigned>(*month) /
                                                  static_cast<unsigned>(*day))
                                .time_since_epoch()
                                .count();
  // Days since 1970-01-01 turned into seconds: 2 January 1970 at 00:00:01 is 1 * 86400 + 1 =
  // 86401. Earlier dates come out negative.
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<Cookie> parse_set_cookie(std::string_view header) {
  const std::size_t first_semicolon = header.find(';');
  const std::string_view pair = header.substr(0, first_semicolon);
  // Splits at the first "=", so "a=b=c" has the name "a" and the value "b=c". An "=" that appears
  // only after the first ";" does not count.
  const std::size_t equals = pair.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  Cookie cookie;
  cookie.name = std::string(trim_wsp(pair.substr(0, equals)));
  cookie.value = std::string(trim_wsp(pair.substr(equals + 1)));
  if (cookie.name.empty()) return std::nullopt;
  std::string_view rest = first_semicolon == std::string_view::npos ? std::string_view{} : header.substr(first_semicolon);
  // At the top of each round rest begins with ";", which makes the one-character removal valid.
  // Repeated attributes overwrite earlier ones, so the last readable one wins.
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the ";"
    const std::size_t next = rest.find(';');
    const std::string_view attribute = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
    const std::size_t split = attribute.find('=');
    // Without an "=" the split is npos and the whole attribute becomes the name, which is how a
    // bare "Secure" is recognised.
    const std::string name = text::ascii_lower(trim_wsp(attribute.substr(0, split)));
    const std::string_view value = split == std::string_view::npos ? std::string_view{} : trim_wsp(attribute.substr(split + 1));
    if (name == "expires") {
      if (auto date = parse_cookie_date(value)) cookie.expires = *date;
    } else if (name == "max-age") {
      if (auto age = max_age_of(value)) cookie.max_age = *age;
    } else if (name == "domain") {
      if (!value.empty()) cookie.domain = std::string(value);
    } else if (name == "path") {
      // RFC 6265 5.2.4: anything but an absolute path leaves the default path.
      if (value.starts_with('/')) {
        cookie.path = std::string(value);
      } else {
        // Also drops the path of an earlier attribute: "Path=/a; Path=b" ends with no path.
        cookie.path.reset();
      }
    } else if (name == "secure") {
      cookie.secure = true;
    } else if (name == "httponly") {
      cookie.http_only = true;
    } else if (name == "samesite") {
      const std::string kind = text::ascii_lower(value);
      if (kind == "strict") cookie.same_site = SameSite::strict;
      if (kind == "lax") cookie.same_site = SameSite::lax;
      if (kind == "none") cookie.same_site = SameSite::none;
    }
  }
  return cookie;
}

bool is_cookie_header_text(std::string_view header) {
  for (char c : header) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// A match is the same host or a subdomain, letter case and outer dots aside. For "example.com",
// "login.example.com" has a "." at index 17 - 11 - 1 = 5 and matches; "badexample.com" has "d" at
// index 2 and does not. The size test keeps that index from wrapping.
bool cookie_domain_matches(std::string_view host_text, std::string_view domain_text) {
  while (!host_text.empty() && host_text.back() == '.') host_text.remove_suffix(1);
  std::string_view domain = text::trim_white_space(domain_text);
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  const std::string host = text::ascii_lower(host_text);
  const std::string lowered = text::ascii_lower(domain);
  if (host == lowered) return true;
  return host.size() > lowered.size() && host.ends_with(lowered) && host[host.size() - lowered.size() - 1] == '.';
}

bool cookie_path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  // The request path is longer than the prefix here, since equality was ruled out, so the index is
  // in range. "/docs" covers "/docs/a" but not "/docsx".
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

std::string default_cookie_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || path == "/") return "/";
  // Cuts at the last slash: "/a/b" gives "/a", "/a/" gives "/a", and "/a" gives "/".
  const std::size_t last = path.rfind('/');
  if (last == 0) return "/";
  return std::string(path.substr(0, last));
}

bool cookie_matches_url(const Cookie& cookie, const url::ParsedUrl& address) {
  if (!address.has_host() || !cookie.domain.has_value()) return false;
  std::string_view domain = *cookie.domain;
  if (domain.starts_with('.')) domain.remove_prefix(1);
  if (!cookie_domain_matches(address.host, domain)) return false;
  if (!cookie_path_matches(address.path, cookie.path.value_or("/"))) return false;
  return !cookie.secure || address.scheme == "https";
}

Result<std::vector<Cookie>> parse_response_cookies(const url::ParsedUrl& response_url,
                                                   const std::vector<std::string>& set_cookie_headers) {
  if (!response_url.has_host()) return make_error(ErrorCode::invalid_argument, std::string(kCookieHostMissingText));
  std::vector<Cookie> cookies;
  for (const std::string& header : set_cookie_headers) {
    std::optional<Cookie> cookie;
    // The character check comes first; text that fails it leaves the cookie empty and gets the
    // same error as text that does not parse.
    if (is_cookie_header_text(header)) cookie = parse_set_cookie(header);
    if (!cookie.has_value()) return make_error(ErrorCode::invalid_argument, std::string(kCookieInvalidText));
    if (!cookie->domain.has_value()) {
      cookie->domain = response_url.host;
      cookie->host_only = true;
    }
    std::string_view domain = *cookie->domain;
    if (domain.starts_with('.')) domain.remove_prefix(1);
    // "Domain=." is empty once its dot is gone and is refused here. An answer may name its own
    // host or a parent of it, not a sibling or a child.
    if (text::trim_white_space(domain).empty() || !cookie_domain_matches(response_url.host, domain)) {
      return make_error(ErrorCode::invalid_argument, std::string(kCookieDomainMismatchText));
    }
    if (!cookie->path.has_value() || cookie->path->empty() || cookie->path->front() != '/') {
      cookie->path = default_cookie_path(response_url.path);
    }
    cookies.push_back(std::move(*cookie));
  }
  return cookies;
}

}  // namespace velmora::account_cookies
