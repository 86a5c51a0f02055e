// The classifier with the real WinHttpCrackUrl, on a scripted provider and a
// site table of test hosts.

#include "travik/focus_system.h"

#include <gtest/gtest.h>

#include "tests/worker/scripted_automation.h"

namespace travik {
namespace {

using mirelle::testing::ScriptedAutomation;
using mirelle::testing::ScriptedElement;
using mirelle::testing::ScriptedValuePattern;

// Starts from the default table and replaces just the sites and the meeting addresses. The
// application and browser names used by the tests below are therefore checked against the real
// defaults.
ClassifierSystem test_classifier(std::u16string app) {
  ClassifierTable table = default_classifier_table();
  table.known_sites = {u"chat.test", u"code.test"};
  table.meeting_host = u"meet.video.test";  // 15 characters
  table.meeting_domain = u"vid.zz";
  return ClassifierSystem{table, [app](std::uint64_t) { return app; }, crack_url_with_winhttp};
}

TEST(SiteOfUrl, ReadsTheHostOfWebAddressesOnly) {
  const ClassifierSystem system = test_classifier(u"chrome");
  struct Case {
    std::u16string text;
    std::u16string site;
  };
  const Case cases[] = {
      {u"https://chat.test/c/123", u"chat.test"},
      {u"  HTTP://WWW.Code.Test/x \r\n", u"code.test"},
      {u"code.test/owner/repo", u"code.test"},
      {u"code.test:8443/path", u"code.test"},
      {u"sub.www.code.test", u"sub.www.code.test"},
      {u"www.test", u"test"},
      {u"localhost:3000", u""},
      {u"mailto:someone@chat.test", u""},
      {u"about:", u""},
      {u"ftp://chat.test/file", u""},
      {u"https://meet.video.test/abc-defg", u"meet.video.test/abc-defg"},
      {u"https://meet.video.test/", u"meet.video.test"},
      {u"https://team.vid.zz/j/42", u"team.vid.zz/j/42"},
      {u"https://vid.zz/j/42", u"vid.zz/j/42"},
      {u"https://notvid.zz/j/42", u"notvid.zz"},
      {u"", u""},
  };
  for (const Case& test : cases) {
    // Copies each UTF-16 unit into one char, which keeps the text readable because the cases are
    // plain ASCII.
    SCOPED_TRACE(std::string(test.text.begin(), test.text.end()));
    EXPECT_EQ(site_of_url(test.text, system), test.site);
  }
}

// The default name marks the field as the address bar. Cases pass another name to test what
// happens when the bar has to be told apart from other fields.
ScriptedElement address_bar(std::u16string value, std::u16string name = u"Address and search bar") {
  ScriptedElement element;
  element.value = ScriptedValuePattern{std::move(value), false};
  element.name = std::move(name);
  return element;
}

TEST(FocusFallback, KnownApplicationsAndSites) {
  struct Case {
    const char* name;
    std::u16string app;
    std::optional<std::vector<ScriptedElement>> edits;
    FocusState state;
  };
  // An edit without a value pattern: the search has to step over it and go on to the next field.
  ScriptedElement no_value;
  // A field named like an address bar beats an earlier one: "Search" shows elsewhere.test, but the
  // later "URL" with code.test decides. Without such a name the first web address decides, so
  // chat.test wins over the elsewhere.test that follows it.
  const std::vector<Case> cases = {
      {"a known non-browser", u"Spotify", std::nullopt, FocusState::unknown},
      {"an unknown application", u"Notes", std::nullopt, FocusState::unknown},
      {"browser on a known site", u"chrome", std::vector{address_bar(u"https://chat.test/x")},
       FocusState::not_in_textbox},
      {"browser on another site", u"chrome", std::vector{address_bar(u"https://elsewhere.test/")},
       FocusState::unknown},
      {"another scheme, nothing else", u"msedge", std::vector{address_bar(u"edge:settings")}, FocusState::unknown},
      {"the address bar wins over an earlier field", u"brave",
       std::vector{address_bar(u"https://elsewhere.test/", u"Search"), address_bar(u"code.test", u"URL")},
       FocusState::not_in_textbox},
      {"else the first web address", u"brave",
       std::vector{no_value, address_bar(u"https://chat.test/", u"Search"), address_bar(u"elsewhere.test", u"")},
       FocusState::not_in_textbox},
      {"opera by its executable", u"opera", std::vector{address_bar(u"chat.test")}, FocusState::not_in_textbox},
      {"firefox by its executable", u"firefox", std::vector{address_bar(u"chat.test", u"Search or enter address")},
       FocusState::not_in_textbox},
      {"no edit elements", u"chrome", std::vector<ScriptedElement>{}, FocusState::unknown},
      {"search fails", u"chrome", std::nullopt, FocusState::unknown},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ScriptedAutomation automation;
    ScriptedElement window;
    // An empty optional scripts a search that fails, an empty vector one that succeeds and finds
    // nothing. Both must end as unknown.
    window.edit_descendants = test.edits;
    automation.window_element = window;
    EXPECT_EQ(classify_focus_fallback(automation, 0x10, test_classifier(test.app)), test.state);
  }
}

}  // namespace
}  // namespace travik
