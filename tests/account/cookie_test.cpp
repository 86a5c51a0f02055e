// Cookie records: the Set-Cookie parser with its cookie dates, domain and
// path matching, the default path, the checks before a write-back, and the
// mirror's capture, removal and lookup order.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

#include "account_cookies/cookie.h"
#include "account_cookies/native_cookie_store.h"

namespace velmora::account_cookies {
namespace {

// Checks the cookie rules from the single matchers up to the store that uses them. Tables cover
// domains, paths and dates, then come whole Set-Cookie headers, then the lists taken from a
// response. The two users of the parser treat a bad cookie differently: parse_response_cookies
// refuses the whole list, while NativeCookieStore::capture skips that cookie and still succeeds.
// The store tests pass a fixed kNow to capture, so expiry does not hang on the real clock.
url::ParsedUrl address(const std::string& text) { return url::parse_url(text).value(); }

constexpr std::int64_t kNow = 1'700'000'000;  // 2023-11-14T22:13:20Z

// Case, outer spaces and dots at either end do not count. A longer host matches only at a dot:
// badexample.test ends in example.test, but the character before it is a d. A domain made of dots
// or spaces shrinks to nothing and matches no real host; it equals only a host that is empty too.
TEST(CookieDomain, MatchesTheRulesTable) {
  struct Case {
    const char* host;
    const char* domain;
    bool match;
  } cases[] = {
      {"Login.Example.test.", ".example.test", true},
      {"example.test", "example.test", true},
      {"a.example.test", " EXAMPLE.test. ", true},
      {"badexample.test", "example.test", false},
      {"example.test", "login.example.test", false},
      {"example.test", "...", false},
      {"example.test", "   ", false},
      {"", "..", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cookie_domain_matches(c.host, c.domain), c.match) << c.host << " / " << c.domain;
  }
}

// A prefix counts only when it ends at a slash or at the end of the request path, so /acc covers
// /acc/x but not /account. A cookie path of /acc/ does not cover /acc, which lacks the final
// slash.
TEST(CookiePath, MatchesAndDefaults) {
  struct Case {
    const char* request;
    const char* cookie;
    bool match;
  } cases[] = {{"/acc", "/acc", true},  {"/acc/", "/acc", true},   {"/acc/x", "/acc", true},
               {"/account", "/acc", false}, {"/acc/x", "/acc/", true}, {"/acc", "/acc/", false},
               {"/", "/", true}};
  for (const auto& c : cases) EXPECT_EQ(cookie_path_matches(c.request, c.cookie), c.match) << c.request << " " << c.cookie;
  struct Default {
    const char* path;
    const char* result;
  } defaults[] = {{"", "/"}, {"x", "/"}, {"/", "/"}, {"/login", "/"}, {"/login/acc/poll", "/login/acc"}};
  // The default cuts the path at its last slash. /login has only the leading one and gives /, as
  // do an empty path and one that does not start with a slash.
  for (const auto& d : defaults) EXPECT_EQ(default_cookie_path(d.path), d.result) << d.path;
}

TEST(SetCookie, ParsesAttributesAsRfc6265Does) {
  auto cookie = parse_set_cookie(
      " sid = a b ; Domain=.Example.test; Path=/login; Secure; HttpOnly; SameSite=lax; Max-Age=60; "
      "Expires=Wed, 21 Oct 2015 07:28:00 GMT; Unknown=1");
  ASSERT_TRUE(cookie.has_value());
  EXPECT_EQ(cookie->name, "sid");
  // Spaces around the value are trimmed, the one inside it stays.
  EXPECT_EQ(cookie->value, "a b");
  // The parser keeps the domain as written, leading dot and capitals included; evening it out is
  // left to the code that compares it.
  EXPECT_EQ(cookie->domain, ".Example.test");
  EXPECT_EQ(cookie->path, "/login");
  EXPECT_TRUE(cookie->secure);
  EXPECT_TRUE(cookie->http_only);
  EXPECT_EQ(cookie->same_site, SameSite::lax);
  // Max-Age and Expires are both handed on. The parser does not choose between them.
  EXPECT_EQ(cookie->max_age, 60);
  EXPECT_EQ(cookie->expires, 1445412480);

  // A header without an equals sign, or with nothing before it, gives no cookie at all.
  EXPECT_FALSE(parse_set_cookie("novalue").has_value());
  EXPECT_FALSE(parse_set_cookie("=x; Path=/").has_value());
  // An attribute that cannot be read is dropped and the cookie survives. An empty value is allowed
  // here, although the store later takes it as a removal.
  auto empty = parse_set_cookie("sid=; Max-Age=abc; Domain=; SameSite=odd");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->value, "");
  EXPECT_FALSE(empty->max_age.has_value());
  EXPECT_FALSE(empty->domain.has_value());
  EXPECT_FALSE(empty->same_site.has_value());
  EXPECT_EQ(parse_set_cookie("a=1; Max-Age=-5; Max-Age=7")->max_age, 7);  // the last one counts
}

// The parts may come in different orders and the month in any case. 21 Oct 1970 is 293 days after
// the epoch, and 293 * 86400 = 25315200. A day the month does not have is refused, not carried
// over: 29 Feb 2024 is read, 30 Feb is not. Hour 24, a year before 1601 and a missing time are
// refused as well.
TEST(SetCookie, CookieDatesTable) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1445412480},
      {"Wednesday, 21-Oct-15 07:28:00 GMT", 1445412480},  // two-digit year, RFC 850 form
      {"Wed Oct 21 07:28:00 2015", 1445412480},           // asctime form
      {"21 oct 1970 00:00:00", 25315200},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"29 Feb 2024 12:00:00", 1709208000},
      {"30 Feb 2024 12:00:00", std::nullopt},
      {"21 Oct 2015 24:00:00", std::nullopt},
      {"21 Oct 1600 07:28:00", std::nullopt},
      {"21 Oct 2015", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cookie_date(c.text), c.seconds) << c.text;
}

// The table that tests/peers checks against tough-cookie.
TEST(SetCookie, ReadsTheSharedFixtureTableAsToughCookieDoes) {
  std::ifstream file(std::string(ACCOUNT_FIXTURE_DIR) + "/set_cookie_cases.json");
  ASSERT_TRUE(file.good());
  const auto cases = nlohmann::json::parse(file);
  // An empty or cut-down table would let the loop pass without checking much.
  ASSERT_GT(cases.size(), 20u);
  for (const auto& c : cases) {
    const std::string header = c["header"];
    SCOPED_TRACE(header);
    auto cookie = parse_set_cookie(header);
    if (c["parsed"].is_null()) {
      EXPECT_FALSE(cookie.has_value());
      continue;
    }
    ASSERT_TRUE(cookie.has_value());
    // Only attributes that are present go into the form, so the comparison at the end catches one
    // too many as well as one too few.
    nlohmann::json form = {{"name", cookie->name}, {"value", cookie->value}};
    if (cookie->domain.has_value()) {
      // The table holds domains in lower case without the leading dot, while the parser keeps them
      // as written.
      std::string domain = text::ascii_lower(*cookie->domain);
      if (domain.starts_with('.')) domain.erase(0, 1);
      form["domain"] = domain;
    }
    if (cookie->path.has_value()) form["path"] = *cookie->path;
    if (cookie->expires.has_value()) form["expires"] = *cookie->expires;
    if (cookie->max_age.has_value()) form["maxAge"] = *cookie->max_age;
    if (cookie->secure) form["secure"] = true;
    if (cookie->http_only) form["httpOnly"] = true;
    if (cookie->same_site.has_value()) {
      form["sameSite"] = *cookie->same_site == SameSite::strict ? "strict"
                         : *cookie->same_site == SameSite::lax  ? "lax"
                                                                : "none";
    }
    EXPECT_EQ(form, c["parsed"]);
  }
}

TEST(ResponseCookies, AreCheckedBeforeAnyWriteBack) {
  const auto from = address("https://a.example.test/login/acc/poll");
  // The first cookie takes the answer's host and default path. The third has a Path without a
  // leading slash, which is ignored in favour of the same default, /login/acc.
  auto cookies = parse_response_cookies(from, {"sid=1", "t=2; Domain=.example.test; Path=/x", "u=3; Path=rel"});
  ASSERT_TRUE(cookies.has_value());
  ASSERT_EQ(cookies.value().size(), 3u);
  EXPECT_EQ(cookies.value()[0].domain, "a.example.test");
  EXPECT_EQ(cookies.value()[0].path, "/login/acc");
  EXPECT_EQ(cookies.value()[1].path, "/x");
  EXPECT_EQ(cookies.value()[2].path, "/login/acc");

  struct Refusal {
    std::vector<std::string> headers;
    // In the first row a valid cookie stands before the bad one, and the list is refused all the
    // same.
    std::string_view text;
  } refusals[] = {
      {{"sid=1", "x=caf\xC3\xA9"}, kCookieInvalidText},  // a byte above 0x7E
      {{"x=1\x01"}, kCookieInvalidText},
      {{"garbage"}, kCookieInvalidText},
      {{"x=1; Domain=other.test"}, kCookieDomainMismatchText},
      {{"x=1; Domain=..."}, kCookieDomainMismatchText},
  };
  for (const auto& r : refusals) {
    auto refused = parse_response_cookies(from, r.headers);
    ASSERT_FALSE(refused.has_value()) << r.headers.back();
    EXPECT_EQ(refused.error().message, r.text);
  }
  // The host is checked even when there are no cookies to read.
  auto no_host = parse_response_cookies(address("file:///tmp/x"), {});
  ASSERT_FALSE(no_host.has_value());
  EXPECT_EQ(no_host.error().message, kCookieHostMissingText);
}

TEST(ResponseCookies, WebViewCookiesMatchByDomainPathAndScheme) {
  Cookie cookie{.name = "s", .value = "1", .domain = ".example.test", .path = "/acc", .secure = true};
  EXPECT_TRUE(cookie_matches_url(cookie, address("https://a.example.test/acc/x")));
  EXPECT_FALSE(cookie_matches_url(cookie, address("http://a.example.test/acc/x")));
  EXPECT_FALSE(cookie_matches_url(cookie, address("https://a.example.test/account")));
  // Host, path and scheme would all fit here. A cookie without a domain still matches nothing,
  // because the function has no host to fall back on.
  cookie.domain.reset();
  EXPECT_FALSE(cookie_matches_url(cookie, address("https://example.test/acc")));
}

TEST(NativeCookies, CaptureReplacesRemovesAndOrdersByPath) {
  NativeCookieStore store;
  const auto a = address("https://a.example.test/login/acc");
  ASSERT_TRUE(store.capture(a, {"host=1; Path=/", "wide=2; Domain=.example.test; Path=/", "deep=3; Path=/login"},
                            kNow).has_value());
  auto for_b = store.lookup(address("https://b.example.test/"));
  ASSERT_TRUE(for_b.has_value());
  EXPECT_EQ(for_b.value(), (std::vector<CookiePair>{{"wide", "2"}}));  // host-only stays on a
  // deep leads with the longer path /login. host and wide both have / and keep the order in which
  // they were captured.
  EXPECT_EQ(store.lookup(address("https://a.example.test/login/x")).value(),
            (std::vector<CookiePair>{{"deep", "3"}, {"host", "1"}, {"wide", "2"}}));

  // Replaced: one record, the later value, at the end of the list.
  ASSERT_TRUE(store.capture(a, {"host=9; Path=/"}, kNow).has_value());
  ASSERT_EQ(store.records().size(), 3u);
  EXPECT_EQ(store.records().back().value, "9");
  EXPECT_TRUE(store.records().back().host_only);

  // Removals: an empty value, Max-Age=0, an Expires in the past beside a positive Max-Age.
  ASSERT_TRUE(store.capture(a, {"host=; Path=/", "wide=x; Domain=example.test; Path=/; Max-Age=0",
                                "deep=x; Path=/login; Max-Age=3600; Expires=Thu, 01 Jan 1970 00:00:01 GMT"},
                            kNow).has_value());
  // wide goes although its removal names example.test and its capture .example.test, so the
  // leading dot does not matter. Max-Age=3600 does not rescue deep: a past Expires is enough to
  // remove it.
  EXPECT_TRUE(store.records().empty());

  // Skipped without a word: unprintable, foreign domain.
  ASSERT_TRUE(store.capture(a, {"x=caf\xC3\xA9", "y=1; Domain=other.test"}, kNow).has_value());
  EXPECT_TRUE(store.records().empty());
}

TEST(NativeCookies, SecureRecordsStayOffHttp) {
  NativeCookieStore store;
  ASSERT_TRUE(store.capture(address("https://example.test/"), {"s=1; Secure"}, kNow).has_value());
  // The record is held back at lookup, not thrown away: the https lookup below still finds it.
  EXPECT_TRUE(store.lookup(address("http://example.test/")).value().empty());
  EXPECT_EQ(store.lookup(address("https://example.test/")).value().size(), 1u);
}

TEST(NativeCookies, AnUpdateThatFailsMidwayLeavesTheStoreUnusable) {
  NativeCookieStore store;
  const auto a = address("https://example.test/");
  ASSERT_TRUE(store.capture(a, {"keep=1"}, kNow).has_value());
  // The hook throws while capture is changing the records. capture has to turn that into an error
  // result and not let the exception out.
  store.set_fault_injection_for_test([] { throw std::runtime_error("midway"); });
  auto failed = store.capture(a, {"keep=2"}, kNow);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, kCookieStoreFailedText);
  // The hook goes first, so the refusals that follow come from the store's own state. A half-made
  // update could give out wrong cookies, which is why lookup and capture both keep failing from
  // here on.
  store.set_fault_injection_for_test(nullptr);
  EXPECT_FALSE(store.usable());
  EXPECT_EQ(store.lookup(a).error().message, kCookieStoreFailedText);
  EXPECT_EQ(store.capture(a, {"keep=3"}, kNow).error().message, kCookieStoreFailedText);
  store.reset();  // leaves an unusable store alone
  EXPECT_FALSE(store.usable());
}

}  // namespace
}  // namespace velmora::account_cookies
