/*
 * Checks how the launch kind, the hide setting and the moment of the show signal together decide
 * whether the window appears at startup. A signal during an autostart's setup is answered with
 * false and remembered, and the decision at the end of setup then answers for it.
 */
#include <gtest/gtest.h>

#include "autostart/autostart.h"

namespace {

using velmora::autostart::resolve_startup_visibility;
using velmora::autostart::StartupVisibility;

TEST(StartupVisibility, StartsFromTheLaunchKind) {
  EXPECT_EQ(StartupVisibility(true).flags(), (StartupVisibility::Flags{true, true, false, false}));
  EXPECT_EQ(StartupVisibility(false).flags(), (StartupVisibility::Flags{false, false, true, false}));
}

TEST(StartupVisibility, DecidesAtTheEndOfSetup) {
  struct Case {
    const char* name;
    bool autostart;
    bool hide_setting;
    bool signal_during_setup;
    bool shown_during_setup;  // what that signal answered
    bool shown_by_setup;      // what resolve answered
    bool shown_at_next_signal;
  };
  const Case cases[] = {
      {"normal launch", false, false, true, true, false, true},
      {"normal launch ignores the hide setting", false, true, false, false, false, true},
      {"autostart, shown, signal came early", true, false, true, false, true, true},
      {"autostart, shown, no signal before the end", true, false, false, false, false, true},
      {"autostart, hidden", true, true, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartupVisibility visibility(c.autostart);
    // Without an early signal, `shown_during_setup` is not checked.
    if (c.signal_during_setup) EXPECT_EQ(visibility.request_show(), c.shown_during_setup);
    // For a visible autostart this is true only if a signal came early; otherwise the next signal
    // shows the window. A hidden autostart answers false throughout.
    EXPECT_EQ(resolve_startup_visibility(visibility, c.hide_setting), c.shown_by_setup);
    EXPECT_TRUE(visibility.flags().decision_made);
    EXPECT_EQ(visibility.request_show(), c.shown_at_next_signal);
  }
}

}  // namespace
