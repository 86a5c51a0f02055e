// The order the start's pages load in: each case is a sequence of what the
// shell hears, and the pages loaded, in order, by the end of each step.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "shell/start_page_loads.h"

namespace {

using velmora::shell::StartPageLoads;

// One step: "+main" adds a page, "+recorder!" an early one, "first" reports the
// first page done, "release" releases the held pages, "show:x" shows window x,
// "gone:x" forgets it. Each step is followed by what has loaded so far.
std::vector<std::string> play(const std::vector<std::string>& steps) {
  // `loaded` grows as loads run, and a copy is taken after every step, also when nothing loaded. A
  // case thus shows at which step a page came, not just the final order.
  StartPageLoads loads;
  std::string loaded;
  std::vector<std::string> after;
  for (const std::string& step : steps) {
    if (step.front() == '+') {
      const bool early = step.back() == '!';
      // Cuts off the leading '+' and, for an early page, the '!' at the end: "+recorder!" has 10
      // characters, less 2 leaves the 8 of "recorder".
      const std::string label = step.substr(1, step.size() - (early ? 2 : 1));
      // The label is captured by copy because a held load runs in a later step, when this variable
      // is gone.
      loads.add(label, early, [&loaded, label] { loaded += (loaded.empty() ? "" : " ") + label; });
    } else if (step == "first") {
      loads.first_done();
    } else if (step == "release") {
      loads.release_held();
    } else if (step.rfind("show:", 0) == 0) {
      // Skips the 5 characters of the prefix; "gone:" below has the same length.
      loads.shown(step.substr(5));
    } else if (step.rfind("gone:", 0) == 0) {
      loads.forget(step.substr(5));
    } else {
      // Reports a mistyped step without stopping, so the lists still have one entry per step.
      ADD_FAILURE() << "unknown step " << step;
    }
    after.push_back(loaded);
  }
  return after;
}

TEST(StartPageLoads, TheFirstAndTheEarlyPagesLoadAtOnce_TheRestOnceTheFirstIsDoneAndReleased) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> loaded_after_each;
  };
  // With an early page among them, the held pages need both the first page done and the release,
  // in either order; without one, the first page done is enough. In the first case notice and
  // toast are held when added, "first" changes nothing because recorder was early, and "release"
  // loads both in the order they were added. Showing a held window loads it out of turn, and
  // forgetting one drops its load.
  const Case cases[] = {
      {"the start as velmora makes it",
       {"+main", "+notice", "+recorder!", "+toast", "first", "release"},
       {"main", "main", "main recorder", "main recorder", "main recorder", "main recorder notice toast"}},
      {"released before the first is done: the rest wait for the first",
       {"+main", "+recorder!", "+notice", "release", "first"},
       {"main", "main recorder", "main recorder", "main recorder", "main recorder notice"}},
      {"the first done before the release: the rest wait for the release",
       {"+main", "+recorder!", "+notice", "first", "release"},
       {"main", "main recorder", "main recorder", "main recorder", "main recorder notice"}},
      {"no early page: the rest follow the first at once",
       {"+main", "+notice", "+toast", "first", "release"},
       {"main", "main", "main", "main notice toast", "main notice toast"}},
      {"a held window shown loads at once, and once",
       {"+main", "+recorder!", "+settings", "+notice", "first", "show:settings", "release"},
       {"main", "main recorder", "main recorder", "main recorder", "main recorder", "main recorder settings",
        "main recorder settings notice"}},
      {"shown before the first is done",
       {"+main", "+settings", "show:settings", "first"},
       {"main", "main", "main settings", "main settings"}},
      {"a window gone before its turn never loads",
       {"+main", "+recorder!", "+notice", "+toast", "gone:notice", "first", "release"},
       {"main", "main recorder", "main recorder", "main recorder", "main recorder", "main recorder",
        "main recorder toast"}},
      {"pages added while the rest wait: early at once, others held",
       {"+main", "+recorder!", "first", "+picker!", "+ask", "release"},
       {"main", "main recorder", "main recorder", "main recorder picker", "main recorder picker",
        "main recorder picker ask"}},
      {"after the start every page loads at once",
       {"+main", "+recorder!", "first", "release", "+ask", "+picker!", "release", "first"},
       {"main", "main recorder", "main recorder", "main recorder", "main recorder ask", "main recorder ask picker",
        "main recorder ask picker", "main recorder ask picker"}},
      {"a release before any window holds nothing",
       {"release", "+main", "+notice", "+recorder!"},
       {"", "main", "main notice", "main notice recorder"}},
      {"the first reported twice, or shown: nothing more",
       {"+main", "+recorder!", "+notice", "show:main", "first", "first", "release"},
       {"main", "main recorder", "main recorder", "main recorder", "main recorder", "main recorder",
        "main recorder notice"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole history, so a page that loads a step too soon fails even if the final
    // order is right.
    EXPECT_EQ(play(c.steps), c.loaded_after_each);
  }
}

TEST(StartPageLoads, TellsTheShellWhichPageIsFirst_AndWhenTheWaitForTheReleaseBegins) {
  StartPageLoads loads;
  // The loads are left empty because only the answers matter here: first for the first page added,
  // now for one that loads at once, held for one that waits.
  EXPECT_EQ(loads.add("main", false, {}), StartPageLoads::Taken::first);
  EXPECT_EQ(loads.add("recorder", true, {}), StartPageLoads::Taken::now);
  EXPECT_EQ(loads.add("notice", false, {}), StartPageLoads::Taken::held);
  // True tells the shell that the wait for the release begins with this call. A repeated report
  // gives false, so the shell can start something once on the strength of it.
  EXPECT_TRUE(loads.first_done());
  EXPECT_FALSE(loads.first_done());
  EXPECT_TRUE(loads.holding());
  EXPECT_EQ(loads.add("picker", true, {}), StartPageLoads::Taken::now);
  EXPECT_EQ(loads.add("ask", false, {}), StartPageLoads::Taken::held);
  loads.release_held();
  EXPECT_FALSE(loads.holding());
  // The same kind of page was held a few lines above; after the release nothing is held any more.
  EXPECT_EQ(loads.add("later", false, {}), StartPageLoads::Taken::now);

  StartPageLoads without_early;
  without_early.add("main", false, {});
  without_early.add("notice", false, {});
  // With no early page the first one's end lets notice go at once, so no wait begins and nothing
  // is left to release.
  EXPECT_FALSE(without_early.first_done());
  EXPECT_FALSE(without_early.holding());
}

// A load that makes another window (a page whose load shows a window) must not
// see the list it is part of being walked.
TEST(StartPageLoads, ALoadThatAddsOrShowsAWindow_IsSafe) {
  StartPageLoads loads;
  std::vector<std::string> loaded;
  loads.add("main", false, [&] { loaded.push_back("main"); });
  // An early page's load runs inside add, so the two calls in it re-enter `loads` before that add
  // has returned. "notice" is not known yet at that moment, so showing it has nothing to load.
  loads.add("recorder", true, [&] {
    loaded.push_back("recorder");
    loads.add("picker", true, [&] { loaded.push_back("picker"); });
    loads.shown("notice");
  });
  loads.add("notice", false, [&] { loaded.push_back("notice"); });
  loads.first_done();
  loads.release_held();
  // picker comes right after recorder because it loads within recorder's own load. Each name
  // appears once, so re-entering neither repeats nor loses a load.
  EXPECT_EQ(loaded, (std::vector<std::string>{"main", "recorder", "picker", "notice"}));
}

}  // namespace
