// The switches velmora adds to the web engine's, and what of the user's own
// survives them.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/engine_switches.h"

namespace {

using velmora::shell::chromium_flags;

// The switches in the order they are appended when the user gave none of them. A case where the
// user already has one cannot use this string and spells out what is left to add.
constexpr char kOwn[] =
    "--renderer-process-limit=2 --site-per-process --disable-features=SpareRendererForSitePerProcess";

TEST(ChromiumFlags, VelmorasSwitchesFollowTheUsersOwn_WhichAreKeptAsGiven) {
  struct Case {
    const char* name;
    // No value stands for an unset variable and "" for one set to nothing; both must give just the
    // program's own switches, with no leading blank.
    std::optional<std::string> given;
    std::string expected;
  };
  const std::string own = kOwn;
  // An existing --disable-features is extended where it stands, and only the switches still
  // missing go to the end. So "--disable-features=Foo --disable-gpu" becomes
  // Foo,SpareRendererForSitePerProcess in place, then --disable-gpu, then the process limit and
  // --site-per-process. Names are compared whole, both for switches and for list items, so a
  // longer name that merely starts the same does not count as present.
  const Case cases[] = {
      {"unset", std::nullopt, own},
      {"empty", "", own},
      {"the tests' switch", "--disable-gpu", "--disable-gpu " + own},
      {"trailing blank", "--disable-gpu ", "--disable-gpu " + own},
      {"quoted value kept", "--user-agent=\"a  b\"", "--user-agent=\"a  b\" " + own},
      {"already there, the user's limit kept", "--site-per-process --renderer-process-limit=4",
       "--site-per-process --renderer-process-limit=4 --disable-features=SpareRendererForSitePerProcess"},
      {"a longer switch is another one", "--renderer-process-limit-x=1",
       "--renderer-process-limit-x=1 " + own},
      {"the user's list joined", "--disable-features=Foo --disable-gpu",
       "--disable-features=Foo,SpareRendererForSitePerProcess --disable-gpu --renderer-process-limit=2 "
       "--site-per-process"},
      {"only the last list counts", "--disable-features=A --disable-features=B",
       "--disable-features=A --disable-features=B,SpareRendererForSitePerProcess --renderer-process-limit=2 "
       "--site-per-process"},
      {"an empty list", "--disable-features=",
       "--disable-features=SpareRendererForSitePerProcess --renderer-process-limit=2 --site-per-process"},
      {"item already listed", "--disable-features=X,SpareRendererForSitePerProcess",
       "--disable-features=X,SpareRendererForSitePerProcess --renderer-process-limit=2 --site-per-process"},
      {"an item's name within another's", "--disable-features=SpareRendererForSitePerProcessX",
       "--disable-features=SpareRendererForSitePerProcessX,SpareRendererForSitePerProcess --renderer-process-limit=2 "
       "--site-per-process"},
  };
  for (const Case& c : cases) {
    // The rows share one comparison below, so this name is what tells a failing row from the
    // others.
    SCOPED_TRACE(c.name);
    // Stands in for the environment, so the test neither reads nor changes the real one, and
    // checks that no other variable is asked for.
    const auto lookup = [&c](const char* name) -> std::optional<std::string> {
      EXPECT_STREQ(name, "QTWEBENGINE_CHROMIUM_FLAGS");
      return c.given;
    };
    EXPECT_EQ(chromium_flags(lookup), c.expected);
  }
}

}  // namespace
