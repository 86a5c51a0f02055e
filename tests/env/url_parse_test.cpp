/*
 * Checks a URL parser and a form-query decoder by their results alone. A table included at compile
 * time drives one test; the others spell out their inputs and cover what its rows have no field
 * for, such as href, port and the separator flags. No state passes between tests.
 */
#include <gtest/gtest.h>

#include "env/url.h"

namespace {

using velmora::url::parse_form_query;
using velmora::url::parse_url;

struct BrowserCase {
  const char* input;
  bool parses;
  // This and the three strings below are compared only in rows where parses is true.
  const char* scheme;
  const char* host;
  const char* username;
  const char* password;
};

// What Node's WHATWG parser made of each input (see make_url_fixtures.mjs).
const BrowserCase browser_cases[] = {
#include "url_fixtures.inc"
};

TEST(ParseUrl, AgreesWithTheBrowserParser) {
  for (const BrowserCase& c : browser_cases) {
    SCOPED_TRACE(c.input);
    auto parsed = parse_url(c.input);
    // Fatal, so a mismatch ends the whole table run: value() and error() below each rely on the
    // outcome being the expected one.
    ASSERT_EQ(parsed.has_value(), c.parses) << (parsed.has_value() ? parsed.value().href : parsed.error().message);
    if (!c.parses) {
      EXPECT_FALSE(parsed.error().message.empty());
      continue;
    }
    EXPECT_EQ(parsed.value().scheme, c.scheme);
    EXPECT_EQ(parsed.value().host, c.host);
    EXPECT_EQ(parsed.value().username, c.username);
    EXPECT_EQ(parsed.value().password, c.password);
  }
}

TEST(ParseUrl, SeesSeparatorsEvenWithNothingBehindThem) {
  struct Case {
    const char* input;
    bool query;
    bool fragment;
  };
  // The first separator decides: in "/#a?b" the "?" comes after "#", so it belongs to the fragment
  // and has_query stays false.
  const Case cases[] = {
      {"https://h.example", false, false},   {"https://h.example?", true, false},
      {"https://h.example#", false, true},   {"https://h.example/#a?b", false, true},
      {"https://h.example/?a#b", true, true}, {"mailto:x?y", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = parse_url(c.input);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed.value().has_query, c.query);
    EXPECT_EQ(parsed.value().has_fragment, c.fragment);
  }
}

TEST(ParseUrl, KeepsTheLoginPageFragmentAndDropsDefaultPorts) {
  auto page = parse_url("https://login.velmora.example/login/index.html#/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page.value().href, "https://login.velmora.example/login/index.html#/");
  EXPECT_EQ(page.value().fragment, "/");

  auto with_port = parse_url("HTTPS://H.Example:443/a b");
  ASSERT_TRUE(with_port.has_value());
  // 443 is the default for https, so an explicit one reads as no port and is left out of href.
  EXPECT_FALSE(with_port.value().port.has_value());
  EXPECT_EQ(with_port.value().href, "https://h.example/a%20b");
}

TEST(FormQuery, DecodesNamesAsFormsDo) {
  // The empty piece between "&&" yields no pair, hence five. "%6B" is "k", "+" is a space, and
  // "%zz", not being hex, stays as written.
  const auto pairs = parse_form_query("a=1&&Tic%6Bet=x&b+c=d%20e&%zz=&flag");
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(pairs[1].first, "Ticket");
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"b c", "d e"}));
  EXPECT_EQ(pairs[3].first, "%zz");
  EXPECT_EQ(pairs[4], (std::pair<std::string, std::string>{"flag", ""}));
}

}  // namespace
