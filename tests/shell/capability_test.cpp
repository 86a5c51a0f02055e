/*
 * Checks who may call what, in two stages: origin_of_url sorts a page's address into own or
 * foreign, and decide_access combines that origin with the command, the window label and an
 * optional grant list. The origin comes first, so a foreign page is refused whatever is granted.
 * For own pages, only names of the plugin: form are looked up in the list. A refusal carries a
 * message that the tests compare in full.
 */
#include <gtest/gtest.h>

#include "shell/capability.h"

namespace {

using namespace velmora::shell;

TEST(PageOrigin, IsOursOnlyForTheEmbeddedSchemeAndHostExactly) {
  struct Case {
    const char* url;
    PageOrigin origin;
  };
  for (const Case& c : {
           // After the host, only the end of the address, a slash or a question mark keeps a page
           // our own. A longer host such as localhost.evil.example shares the prefix but is
           // foreign, "@" turns localhost into user information, and even a port makes the origin
           // differ.
           Case{"velmora://localhost/index.html", PageOrigin::own},
           Case{"velmora://localhost/index.html?overlay=1", PageOrigin::own},
           Case{"velmora://localhost", PageOrigin::own},
           Case{"velmora://localhost?x=1", PageOrigin::own},
           Case{"velmora://localhost.evil.example/index.html", PageOrigin::foreign},
           Case{"velmora://localhost@evil.example/", PageOrigin::foreign},
           Case{"velmora://localhost:8080/index.html", PageOrigin::foreign},
           Case{"velmora://other/index.html", PageOrigin::foreign},
           Case{"http://localhost/index.html", PageOrigin::foreign},
           Case{"https://127.0.0.1:4000/velmora://localhost/", PageOrigin::foreign},
           Case{"about:blank", PageOrigin::foreign},
           Case{"", PageOrigin::foreign},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(origin_of_url(c.url), c.origin);
  }
}

class AccessDecision : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second command is granted twice with different labels, so a lookup that stopped at its
    // first grant would refuse island-notice.
    Capability list;
    list.grant("plugin:window|is_maximized", {"main", "recorder"});
    list.grant("plugin:window|set_ignore_cursor_events", {"recorder"});
    list.grant("plugin:window|set_ignore_cursor_events", {"island-notice"});
    capability = list;
  }
  // Optional because having no list and having an empty list lead to opposite answers for built-in
  // operations.
  std::optional<Capability> capability;
};

TEST_F(AccessDecision, RunsAGrantedOperation_OnlyForTheLabelsOfOneOfItsGrants) {
  struct Case {
    const char* command;
    const char* label;
    bool allowed;
  };
  for (const Case& c : {
           Case{"plugin:window|is_maximized", "main", true},
           Case{"plugin:window|is_maximized", "recorder", true},
           Case{"plugin:window|is_maximized", "settings", false},
           Case{"plugin:window|set_ignore_cursor_events", "recorder", true},
           Case{"plugin:window|set_ignore_cursor_events", "island-notice", true},
           Case{"plugin:window|set_ignore_cursor_events", "main", false},
           // Labels match exactly: no prefix, case or pattern matching.
           Case{"plugin:window|set_ignore_cursor_events", "Recorder", false},
           Case{"plugin:window|set_ignore_cursor_events", "recorder ", false},
           Case{"plugin:window|set_ignore_cursor_events", "*", false},
           Case{"plugin:window|set_ignore_cursor_events", "", false},
           // No grant at all: refused everywhere.
           Case{"plugin:clipboard-manager|read_text", "main", false},
           Case{"plugin:window|is_maximized ", "main", false},
       }) {
    SCOPED_TRACE(std::string(c.command) + " from " + c.label);
    auto decision = decide_access(capability, c.command, c.label, PageOrigin::own);
    // Must stop here on a mismatch, since the next line reads the error, which exists only in a
    // refusal.
    ASSERT_EQ(decision.has_value(), c.allowed);
    if (!c.allowed) EXPECT_EQ(decision.error().message, not_granted_refusal(c.command, c.label));
  }
}

TEST_F(AccessDecision, LeavesTheProgramsCommandsToThemselves_ForOurOwnPages) {
  // Neither these commands nor the labels ask-result, login and the empty one appear in the
  // grants, yet the calls pass.
  for (const char* label : {"main", "ask-result", "login", ""}) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(decide_access(capability, "get_settings", label, PageOrigin::own).has_value());
    EXPECT_TRUE(decide_access(capability, "write_clipboard", label, PageOrigin::own).has_value());
  }
}

TEST_F(AccessDecision, RefusesEveryCallOfAForeignPage_WithOrWithoutAList) {
  // The list grants is_maximized to main, so that case shows that a grant does not help a foreign
  // page. An origin that is invalid gets the same refusal as a foreign one.
  for (const auto& list : {capability, std::optional<Capability>()}) {
    for (const char* command : {"get_settings", "plugin:window|is_maximized", "plugin:event|emit", "plugin:app|name"}) {
      SCOPED_TRACE(command);
      for (PageOrigin origin : {PageOrigin::foreign, PageOrigin::invalid}) {
        auto decision = decide_access(list, command, "main", origin);
        ASSERT_FALSE(decision.has_value());
        EXPECT_EQ(decision.error().message, foreign_page_refusal(command));
      }
    }
  }
}

TEST_F(AccessDecision, OpensBuiltInOperationsToOwnPages_WhenNoListIsGiven) {
  // Without a list, even a command that the fixture grants only to other labels runs from main.
  const std::optional<Capability> none;
  EXPECT_TRUE(decide_access(none, "plugin:window|set_ignore_cursor_events", "main", PageOrigin::own).has_value());
  // An empty list is a list: it grants nothing.
  const std::optional<Capability> empty = Capability{};
  EXPECT_FALSE(decide_access(empty, "plugin:app|name", "main", PageOrigin::own).has_value());
}

}  // namespace
