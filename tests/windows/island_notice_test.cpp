/*
 * Exercises the island notices on a headless shell with clocks moved by hand. A notice is queued
 * and sent to the page, the page reports it laid out through presented(), and only then does the
 * window go up; a tick, a dismissal, a suppression reason or clear() takes it away. subscribe()
 * has to come first, because requests before it are dropped. The fixture answers the neighbour
 * callbacks from plain members, so a test changes a condition by assigning a field. The timer task
 * is tested by collecting its scheduled callbacks and calling them by hand.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/core_test_support.h"
#include "tests/support/forwarding_shell.h"
#include "recorder_fixture.h"
#include "windows/island_notice.h"
#include "windows/overlay_placement.h"
#include "windows/window_set.h"

namespace {

using namespace velmora;
using namespace std::chrono_literals;
using windows::IslandNotice;

// In milliseconds, the unit of the unix times it is added to.
constexpr std::int64_t kHour = 3'600'000;
// 2026-01-05 00:00 UTC: 08:00 of the same day in UTC+8.
constexpr std::int64_t kJan5 = 1'767'571'200'000;

// Runs `work` with TZ set, putting the old value back afterwards.
template <typename F>
void with_tz(const char* tz, F&& work) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards `old` serves
  // only to tell whether TZ was set at all.
  const std::string saved = old ? old : "";
  setenv("TZ", tz, 1);
  // Makes the C library take up the new TZ now, as not every local time conversion reads the
  // variable itself.
  tzset();
  work();
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // An unset TZ means the system's zone while an empty one does not, so an absent variable must
    // be removed again and not set to the empty saved string.
    unsetenv("TZ");
  }
  tzset();
}

// A shell that can run something of the test's right when the island window
// is put on screen, between the checks and the marking of a notice.
class ShowHookShell : public core_test::ForwardingShell {
 public:
  using ForwardingShell::ForwardingShell;
  Result<void> set_native_topmost_visible(const std::string& label, bool visible) override {
    if (visible && on_show) {
      // Taken out and cleared before the call, so the hook runs once even if it causes another
      // show itself. The explicit nullptr is needed because a moved-from std::function may still
      // hold something.
      auto hook = std::move(on_show);
      on_show = nullptr;
      hook();
    }
    // The show goes ahead even when the hook has just cleared the notice. The caller has to notice
    // that afterwards and take the window down.
    return ForwardingShell::set_native_topmost_visible(label, visible);
  }
  std::function<void()> on_show;
};

class IslandNoticeTest : public ::testing::Test {
 protected:
  IslandNoticeTest() : shell(headless) {
    // The remembered placement is kept per label outside the shell, so it would carry over from
    // one test to the next.
    windows::forget_overlay_placement(windows::kIslandNoticeLabel);
    for (const char* label : {"main", "settings", "island-notice", "recorder", "hot-word-toast", "ask-result",
                              "language-picker"}) {
      // A constructor cannot use ASSERT, which returns from the function, so a failed creation is
      // only recorded here.
      EXPECT_TRUE(headless.create_window(windows::window_description(label)).has_value());
    }
    // Works off whatever the creation of the windows queued, so that later run_pending() counts
    // start from zero.
    headless.run_pending();
    windows::IslandNeighbours neighbours;
    neighbours.signed_in = [this] { return signed_in; };
    neighbours.session_busy = [this] { return busy; };
    neighbours.settings = [this] { return windows::NoticeSettings{"en", shortcut}; };
    neighbours.typing_hint_facts = [this] { return facts; };
    neighbours.store_typing_hint_shown = [this](std::int64_t at) -> Result<void> {
      // The value is stored before the error is returned, as with a setting that holds in memory
      // although it could not be saved.
      facts.last_shown_at_ms = at;
      if (save_error) return make_error(ErrorCode::io_failed, *save_error);
      return {};
    };
    neighbours.store_typing_hint_dismissed = [this](windows::LocalDate date) -> Result<void> {
      facts.dismissed_date = date;
      if (save_error) return make_error(ErrorCode::io_failed, *save_error);
      return {};
    };
    neighbours.pending_update_version = [this] { return pending; };
    neighbours.show_main_window = [this] { return headless.show("main"); };
    neighbours.now = [this] { return clock; };
    neighbours.now_unix_ms = [this] { return unix_ms; };
    // The notices get the hooking shell and not `headless`, otherwise on_show would never run.
    // Tests arrange and read state directly on `headless`.
    notices = std::make_unique<windows::IslandNotices>(shell, std::move(neighbours));
  }
  ~IslandNoticeTest() override { windows::forget_overlay_placement(windows::kIslandNoticeLabel); }

  // Both clocks move by the same amount, so a notice's deadline and the cooldown in unix time stay
  // in step.
  void advance(std::chrono::milliseconds by) {
    clock += by;
    unix_ms += by.count();
  }
  bool island_visible() {
    // Showing and hiding may still wait in the main queue, so it is emptied before looking.
    headless.run_pending();
    return headless.window("island-notice")->visible;
  }
  std::vector<std::string> island_events() {
    std::vector<std::string> payloads;
    for (const auto& event : headless.emitted_to("island-notice")) {
      // Other events to the island are left out. A payload of "null" tells the page that there is
      // no notice any more.
      if (event.event == "island-notice:changed") payloads.push_back(event.payload_json);
    }
    return payloads;
  }
  // Queues a typing hint and reports it presented; answers its id.
  std::uint64_t present_typing() {
    notices->run_typing_hint_check();
    auto current = notices->current();
    EXPECT_TRUE(current.has_value());
    // Ids start at 1, so 0 matches no notice.
    if (!current) return 0;
    EXPECT_EQ(notices->presented(current->id), std::nullopt);
    return current->id;
  }

  core_test::LogCapture log;
  shell::HeadlessShell headless;
  // Declared after `headless`, which it wraps and which must be constructed first.
  ShowHookShell shell;
  bool signed_in = true;
  bool busy = false;
  std::optional<std::string> shortcut = std::string("RightAlt");
  windows::TypingHintFacts facts;
  std::optional<std::string> save_error;
  std::optional<std::string> pending;
  std::chrono::steady_clock::time_point clock{std::chrono::hours(1000)};
  std::int64_t unix_ms = kJan5;
  // Declared last and so destroyed first, while the shell and the members its callbacks read still
  // exist.
  std::unique_ptr<windows::IslandNotices> notices;
};

TEST_F(IslandNoticeTest, BeforeSubscribe_EveryRequestIsDroppedWithADeferral) {
  notices->run_typing_hint_check();
  EXPECT_FALSE(notices->current().has_value());
  EXPECT_TRUE(log.has("[popup] action=deferred kind=typing rendererReady=false active=false"));
  // nullopt shows that the request before subscribing was dropped, not kept for later.
  EXPECT_EQ(notices->subscribe(), std::nullopt);
  EXPECT_TRUE(log.has("[popup] action=renderer-ready"));

  notices->run_typing_hint_check();
  ASSERT_TRUE(notices->current().has_value());
  // Id 1 also shows that the dropped request used up no id.
  const IslandNotice expected{1, "typing", "en", "RightAlt", ""};
  EXPECT_EQ(*notices->current(), expected);
  EXPECT_EQ(notices->subscribe(), expected);  // a reloaded page gets the queued one
  // Two subscribe() calls and still one event: a page that subscribes again gets the notice as the
  // return value and not by a second send.
  EXPECT_EQ(island_events(),
            std::vector<std::string>{R"({"id":1,"kind":"typing","language":"en","shortcut":"RightAlt","version":""})"});
  EXPECT_FALSE(island_visible());  // shown only once the page reports it laid out
  EXPECT_TRUE(log.has("[popup] action=queued kind=typing id=1"));
}

TEST_F(IslandNoticeTest, Lifetimes_QueuedFive_TypingThree_UpdateTwelveSeconds) {
  notices->subscribe();
  struct Case {
    const char* name;
    bool update;
    bool report;
    std::chrono::milliseconds lifetime;
  } cases[] = {{"queued typing", false, false, 5s}, {"presented typing", false, true, 3s},
               {"queued update", true, false, 5s}, {"presented update", true, true, 12s}};
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    // Removes the cooldown that a presented hint stores, which would hold back a later typing
    // hint.
    facts = {};
    if (entry.update) {
      notices->present("update", "2.0.0");
    } else {
      notices->run_typing_hint_check();
    }
    auto current = notices->current();
    ASSERT_TRUE(current.has_value());
    if (entry.report) {
      // Reported with no time passed since queueing, so the lifetimes below count from the same
      // moment. For a typing hint this shortens the wait from 5 s to 3 s, for an update it extends
      // it to 12 s.
      ASSERT_EQ(notices->presented(current->id), std::nullopt);
      EXPECT_TRUE(island_visible());
    }
    // Checks the edge: a queued hint is still there after 4999 ms and gone at the tick at exactly
    // 5000 ms.
    advance(entry.lifetime - 1ms);
    notices->tick();
    EXPECT_TRUE(notices->current().has_value());
    advance(1ms);
    notices->tick();
    EXPECT_FALSE(notices->current().has_value());
    EXPECT_FALSE(island_visible());
    EXPECT_EQ(island_events().back(), "null");
  }
}

TEST_F(IslandNoticeTest, TypingHint_CooldownCountsFromPresentation_AndAFutureTimeWaitsToo) {
  notices->subscribe();
  // Exactly 48 h is enough, one millisecond less is not. The smallest int64 would overflow in a
  // plain subtraction from a positive time, so the difference has to saturate and count as long
  // ago.
  struct Case {
    const char* name;
    std::optional<std::int64_t> last_shown;
    bool queued;
  } cases[] = {
      {"never shown", std::nullopt, true},
      {"48 h ago", kJan5 - 48 * kHour, true},
      {"a moment short of 48 h", kJan5 - 48 * kHour + 1, false},
      {"in the future", kJan5 + kHour, false},
      {"saturating", std::numeric_limits<std::int64_t>::min(), true},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    // A notice left from the previous case would make current() true whatever this case does.
    notices->clear();
    facts = {};
    facts.last_shown_at_ms = entry.last_shown;
    notices->run_typing_hint_check();
    EXPECT_EQ(notices->current().has_value(), entry.queued);
  }
  // The future value holds the hint back until 48 h past it.
  notices->clear();
  facts.last_shown_at_ms = kJan5 + kHour;
  // The stored time is one hour ahead, so 49 h later exactly 48 h have passed since it, the first
  // moment at which the hint may go.
  advance(std::chrono::milliseconds(49 * kHour));
  notices->run_typing_hint_check();
  EXPECT_TRUE(notices->current().has_value());

  // The time stored is that of the presentation, not of the queueing.
  notices->clear();
  facts = {};
  notices->run_typing_hint_check();
  // Two seconds keep the hint within its 5 s queued lifetime, yet far enough from the queueing to
  // tell the two times apart.
  advance(2s);
  ASSERT_EQ(notices->presented(notices->current()->id), std::nullopt);
  EXPECT_EQ(facts.last_shown_at_ms, unix_ms);
}

TEST_F(IslandNoticeTest, DailyDismissal_UsesTheLocalDate) {
  // 2026-01-05 20:00 UTC is already the 6th in UTC+8.
  unix_ms = kJan5 + 20 * kHour;
  with_tz("UTC0", [&] { EXPECT_EQ(windows::local_date_of(unix_ms), (windows::LocalDate{2026, 1, 5})); });
  // A POSIX TZ offset counts westwards, so CST-8 lies 8 hours east of UTC: 20:00 becomes 04:00 of
  // the next day.
  with_tz("CST-8", [&] { EXPECT_EQ(windows::local_date_of(unix_ms), (windows::LocalDate{2026, 1, 6})); });

  notices->subscribe();
  with_tz("CST-8", [&] {
    const auto id = present_typing();
    notices->dismiss(id);
    EXPECT_EQ(facts.dismissed_date, (windows::LocalDate{2026, 1, 6}));
    // Presenting also started the cooldown. Without this reset the next check would pass for the
    // wrong reason.
    facts.last_shown_at_ms.reset();
    notices->run_typing_hint_check();
    EXPECT_FALSE(notices->current().has_value());  // dismissed today
  });
  with_tz("UTC0", [&] {
    // The instant is unchanged, but the local date here is one day before the stored one. The hint
    // goes, so only an equal date holds it back, not any date from today on.
    notices->run_typing_hint_check();  // another day in this zone
    EXPECT_TRUE(notices->current().has_value());
  });
}

TEST_F(IslandNoticeTest, EachSuppressionReasonStopsTheHintAndTakesANoticeAway) {
  notices->subscribe();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* line;
  } cases[] = {
      {"signed out", [&] { signed_in = false; }, "reason=signed-out"},
      {"recording", [&] { busy = true; }, "reason=recording-or-onboarding"},
      {"recorder shown", [&] { (void)headless.show("recorder"); }, "reason=auxiliary-window-visible"},
      {"ask result shown", [&] { (void)headless.show("ask-result"); }, "reason=auxiliary-window-visible"},
      {"picker shown", [&] { (void)headless.show("language-picker"); }, "reason=auxiliary-window-visible"},
      {"dismissed today", [&] { facts.dismissed_date = windows::local_date_of(unix_ms); },
       "reason=dismissed-cooldown-or-own-window"},
      {"own window focused", [&] { (void)headless.set_focus("main"); }, "reason=dismissed-cooldown-or-own-window"},
      {"pending update", [&] { pending = "2.0.0"; (void)notices->present_update_notice(); },
       "reason=cooldown-or-pending-notice"},
  };
  // Each case starts from a hint that does get queued, which proves that the previous case was
  // undone and that the arranged condition alone makes the difference.
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    // A notice already up goes at the next tick under the same condition
    // (except the pending update, which only waits).
    notices->run_typing_hint_check();
    ASSERT_TRUE(notices->current().has_value());
    entry.arrange();
    notices->tick();
    // The comparison is true for one case only, where the parked update must leave the hint that
    // is already up in place.
    EXPECT_EQ(notices->current().has_value(), std::string(entry.name) == "pending update");
    notices->clear();
    // Second half of the case: with the old notice gone, the same condition must also keep a new
    // hint from being queued, and log why.
    notices->run_typing_hint_check();
    EXPECT_FALSE(notices->current().has_value());
    EXPECT_TRUE(log.has(entry.line));
    // Back to a clean slate.
    signed_in = true;
    busy = false;
    facts = {};
    pending.reset();
    // The parked offer is held by the notices, apart from `pending`, and would go on blocking
    // typing hints.
    notices->reconcile_update_notice(std::nullopt);
    for (const char* label : {"recorder", "ask-result", "language-picker", "main"}) (void)headless.hide(label);
  }
}

TEST_F(IslandNoticeTest, Ids_RiseFromOne_AlsoPastFailedSends_AndEmptyShortcutQueuesNoHint) {
  notices->subscribe();
  shortcut.reset();
  notices->run_typing_hint_check();
  EXPECT_FALSE(notices->current().has_value());
  notices->present("update", "2.0.0");
  EXPECT_EQ(notices->current()->shortcut, "");  // an update still goes, with no shortcut
  EXPECT_EQ(notices->current()->id, 1u);
  notices->clear();
  shortcut = "RightAlt";
  // Set after clear(), which sends an event of its own, so that the failure hits the sending of
  // the hint.
  headless.fail_next("emit_to", "page gone");
  notices->run_typing_hint_check();
  EXPECT_FALSE(notices->current().has_value());
  EXPECT_TRUE(log.has("failed to send island notice: page gone"));
  notices->run_typing_hint_check();
  // The update had id 1 and the failed send used up 2. Ids are not reused, so a late report for a
  // lost notice cannot match a newer one.
  EXPECT_EQ(notices->current()->id, 3u);
}

TEST_F(IslandNoticeTest, Presented_OnlyOncePerNotice_AndDismissOnlyAfterIt) {
  notices->subscribe();
  notices->run_typing_hint_check();
  const auto id = notices->current()->id;
  notices->dismiss(id);  // not presented yet: nothing
  EXPECT_TRUE(notices->current().has_value());
  // nullopt is the answer for a wrong id as well as for the right one, so the window staying
  // hidden is the real check.
  EXPECT_EQ(notices->presented(id + 1), std::nullopt);  // an old or foreign id changes nothing
  EXPECT_FALSE(island_visible());
  ASSERT_EQ(notices->presented(id), std::nullopt);
  EXPECT_TRUE(island_visible());
  // Counted before the repeated report, which must add no second line and so must not mark the
  // notice again.
  const int lines = log.count("action=presented");
  EXPECT_EQ(notices->presented(id), std::nullopt);
  EXPECT_EQ(log.count("action=presented"), lines);
  notices->dismiss(id);
  EXPECT_FALSE(notices->current().has_value());
  EXPECT_FALSE(island_visible());
}

TEST_F(IslandNoticeTest, ShowingPlacesTheWindowAtTheBottomCentreOfTheCursorMonitorWithoutFocus) {
  headless.set_monitors({windows_test::monitor("A", 0, 1920, 1080, 1040, 1.0, true),
                         windows_test::monitor("B", 1920, 2560, 1440, 1400, 2.0, false)});
  // x = 2500 lies on monitor B, which spans 1920 to 4480, although A is the primary one.
  headless.set_cursor_position({2500, 100});
  headless.set_foreground_window(0x4242);
  notices->subscribe();
  notices->present("update", "2.0.0");
  ASSERT_EQ(notices->presented(notices->current()->id), std::nullopt);
  // At B's scale of 2.0 the 760 x 280 physical pixels are 380 x 140 logical. The left edge is 1920
  // + (2560 - 760) / 2 = 2820 and the top edge 1400 - 40 - 280 = 1080.
  ASSERT_TRUE(island_visible());
  // 760 x 280 physical, centred in B's work area, bottom edge 40 physical above it.
  EXPECT_EQ(headless.native_frame("island-notice").value(), (shell::PhysicalFrame{1920 + 900, 1400 - 40 - 280, 760, 280}));
  // The window that had the foreground before still has it, so a notice does not take the keyboard
  // from whoever is typing.
  EXPECT_EQ(headless.foreground_window(), 0x4242u);

  // Without the window, presenting fails with its text and clears.
  notices->clear();
  // The lifecycle handlers are not attached in this fixture, so nothing turns the close into a
  // hide and the window is really gone.
  ASSERT_TRUE(headless.close("island-notice").has_value());
  EXPECT_EQ(notices->show_window().error().message, "提示窗口尚未创建。");
}

TEST_F(IslandNoticeTest, UpdateOffer_OncePerVersionAndRun_WhileMainAndSettingsAreAway) {
  notices->subscribe();
  EXPECT_FALSE(notices->present_update_notice());  // nothing pending
  pending = "2.0.0";
  (void)headless.show("main");
  EXPECT_FALSE(notices->present_update_notice());
  ASSERT_TRUE(headless.minimize("main").has_value());  // a minimized main window does not count
  // This only parks the offer; the tick that follows turns it into a notice.
  EXPECT_TRUE(notices->present_update_notice());
  notices->tick();
  ASSERT_TRUE(notices->current().has_value());
  EXPECT_EQ(notices->current()->kind, "update");
  EXPECT_EQ(notices->current()->version, "2.0.0");
  ASSERT_EQ(notices->presented(notices->current()->id), std::nullopt);
  // Once presented, the version is no longer waiting, and this run does not offer it again even
  // though `pending` still names it.
  EXPECT_EQ(notices->pending_update(), std::nullopt);
  notices->clear();
  EXPECT_TRUE(notices->present_update_notice());  // still true, but nothing new is offered
  EXPECT_EQ(notices->pending_update(), std::nullopt);
  notices->tick();
  EXPECT_FALSE(notices->current().has_value());

  // A newer version is offered; showing the main window takes it away.
  pending = "2.1.0";
  EXPECT_TRUE(notices->present_update_notice());
  notices->tick();
  ASSERT_TRUE(notices->current().has_value());
  // Back from being minimized, main counts as on screen again, and the next tick withdraws the
  // notice.
  ASSERT_TRUE(headless.unminimize("main").has_value());
  notices->tick();
  EXPECT_FALSE(notices->current().has_value());
  // 2.1.0 was queued but not presented when it was withdrawn, so the offer goes back to waiting
  // and is not lost.
  EXPECT_EQ(notices->pending_update(), "2.1.0");  // waits for the main window to go
}

TEST_F(IslandNoticeTest, Reconcile_DropsAnOtherVersion_AndOpenUpdateBringsTheMainWindow) {
  notices->subscribe();
  pending = "2.0.0";
  ASSERT_TRUE(notices->present_update_notice());
  // The same version leaves a parked offer alone, and further down a queued notice too. A
  // different version removes either.
  notices->reconcile_update_notice(std::string("2.0.0"));
  EXPECT_EQ(notices->pending_update(), "2.0.0");
  notices->tick();
  ASSERT_TRUE(notices->current().has_value());
  notices->reconcile_update_notice(std::string("2.0.0"));
  EXPECT_TRUE(notices->current().has_value());
  notices->reconcile_update_notice(std::string("2.0.1"));
  EXPECT_FALSE(notices->current().has_value());
  EXPECT_EQ(notices->pending_update(), std::nullopt);

  (void)notices->present_update_notice();
  // 2.0.0 was queued above without being presented, so it is not used up and this tick offers it
  // again.
  notices->tick();
  const auto id = notices->current()->id;
  EXPECT_EQ(notices->open_update(id + 7), std::nullopt);  // another id: nothing
  EXPECT_TRUE(notices->current().has_value());
  // Unlike dismiss(), this works on a notice that has not been presented yet.
  EXPECT_EQ(notices->open_update(id), std::nullopt);  // queued is enough
  EXPECT_FALSE(notices->current().has_value());
  EXPECT_TRUE(headless.window("main")->visible);
  EXPECT_EQ(headless.emitted_to("main").back().event, "app-update:open");
  EXPECT_EQ(headless.emitted_to("main").back().payload_json, "null");
}

TEST_F(IslandNoticeTest, ANoticeClearedWhileItsWindowShows_DoesNotLeaveTheWindowUp) {
  notices->subscribe();
  notices->run_typing_hint_check();
  auto id = notices->current()->id;
  // The hook runs inside presented(), after its checks and just before the window goes up.
  // presented() therefore has to look at the current notice again after the show and hide the
  // window if there is none.
  shell.on_show = [&] { notices->clear(); };
  EXPECT_EQ(notices->presented(id), std::nullopt);
  EXPECT_FALSE(notices->current().has_value());
  EXPECT_FALSE(island_visible());
  EXPECT_FALSE(facts.last_shown_at_ms.has_value());  // not marked, no cooldown

  // A newer notice queued meanwhile keeps the window.
  notices->run_typing_hint_check();
  id = notices->current()->id;
  // Here the second look finds a notice with another id. Hiding the window for the lost one would
  // take it away from the newer one.
  shell.on_show = [&] {
    notices->clear();
    notices->present("update", "9.9.9");
  };
  EXPECT_EQ(notices->presented(id), std::nullopt);
  EXPECT_TRUE(notices->current().has_value());
  EXPECT_TRUE(island_visible());
}

TEST_F(IslandNoticeTest, FailedSaves_AreLogged_AndTheValuesHoldInMemory) {
  notices->subscribe();
  // Both store callbacks keep the value and then fail, so the hint must still be presented and
  // dismissed as usual, with only the log showing the failure.
  save_error = "disk full";
  const auto id = present_typing();
  EXPECT_TRUE(log.has("[typing-hint] failed to persist cooldown: disk full"));
  EXPECT_TRUE(facts.last_shown_at_ms.has_value());
  notices->dismiss(id);
  EXPECT_TRUE(log.has("[typing-hint] failed to persist daily dismissal: disk full"));
  EXPECT_FALSE(notices->current().has_value());
}

TEST_F(IslandNoticeTest, TheTaskTicksUntilTheLoopRefusesWork) {
  std::vector<std::function<void()>> scheduled;
  // Stands in for the timer: the callback is kept and not run, so the test decides when a wait
  // ends.
  windows::spawn_island_notice_task(shell, *notices, [&](std::chrono::milliseconds delay, std::function<void()> task) {
    EXPECT_EQ(delay, 100ms);
    scheduled.push_back(std::move(task));
  });
  notices->subscribe();
  notices->run_typing_hint_check();  // a notice for the task to look at
  ASSERT_EQ(scheduled.size(), 1u);
  scheduled.back()();
  EXPECT_EQ(scheduled.size(), 2u);  // posted, and the next wait began
  // The tick itself is posted to the shell's main queue and runs here, not inside the timer
  // callback.
  EXPECT_EQ(headless.run_pending(), 1);
  // From now on posting fails, which the task takes as the end of the loop, so it starts no
  // further wait.
  headless.set_main_queue(shell::MainQueueMode::refuse);
  scheduled.back()();
  EXPECT_EQ(scheduled.size(), 2u);  // refused: the task ended
  notices->clear();
  notices->present("update", "9.9.9");
  EXPECT_EQ(scheduled.size(), 2u);  // and no later notice starts it again
}

TEST_F(IslandNoticeTest, TheTaskTicksOnlyWhileANoticeOrAnUpdateOfferNeedsIt) {
  std::vector<std::function<void()>> scheduled;
  windows::spawn_island_notice_task(shell, *notices, [&](std::chrono::milliseconds, std::function<void()> task) {
    scheduled.push_back(std::move(task));
  });
  EXPECT_TRUE(scheduled.empty());  // nothing to look at: no timer runs

  notices->subscribe();
  pending = "2.0.0";
  ASSERT_TRUE(notices->present_update_notice());
  // Parking the offer is enough to wake the task, as it takes a tick to turn the offer into a
  // notice.
  ASSERT_EQ(scheduled.size(), 1u);
  ASSERT_TRUE(notices->present_update_notice());
  EXPECT_EQ(scheduled.size(), 1u);  // already awake: one task, not two
  scheduled.back()();
  headless.run_pending();
  ASSERT_TRUE(notices->current().has_value());  // the tick offered the update
  ASSERT_EQ(scheduled.size(), 2u);

  // Offer and notice gone: the next wait ends without a tick, and the task rests.
  notices->reconcile_update_notice(std::nullopt);
  ASSERT_FALSE(notices->current().has_value());
  scheduled.back()();
  EXPECT_EQ(scheduled.size(), 2u);
  // No tick was posted either: a wait that ends with nothing to look at leaves the main queue
  // alone.
  EXPECT_EQ(headless.run_pending(), 0);

  // A typing hint wakes it, and its deadline is still kept by the ticks.
  notices->run_typing_hint_check();
  ASSERT_EQ(scheduled.size(), 3u);
  advance(windows::kQueuedLifetime);
  // The notice is still current when this wait ends, so a tick is posted and the fourth wait
  // begins. The tick then finds the deadline reached and clears the notice.
  scheduled.back()();
  headless.run_pending();
  EXPECT_FALSE(notices->current().has_value());
  scheduled.back()();
  EXPECT_EQ(scheduled.size(), 4u);  // the wait after the last notice ends in rest
  EXPECT_EQ(headless.run_pending(), 0);
}

}  // namespace
