/*
 * Covers how the main window becomes visible, receives pages and notices, and changes its layout
 * for onboarding. Visibility at start depends on the kind of launch, on a setting that may be read
 * late, and on signals from the page, so the tests run these in different orders. The state that
 * decides is registered with the application through manage and looked up by the functions under
 * test. The onboarding tests add a captured layout, which is taken on entry, kept while onboarding
 * lasts and cleared only by a restore that succeeded. Leaving fullscreen is asynchronous and needs
 * run_pending between the steps.
 */
#include <gtest/gtest.h>

#include "autostart/autostart.h"
#include "tests/support/core_test_support.h"
#include "window_lifecycle/window_lifecycle.h"
#include "windows/main_window.h"
#include "windows/window_set.h"

namespace {

using namespace velmora;

class MainWindow : public ::testing::Test {
 protected:
  // Creates the main window and drains the queue, so later calls to run_pending handle work from
  // the test itself.
  MainWindow() {
    EXPECT_TRUE(core.shell.create_window(windows::window_description("main")).has_value());
    core.shell.run_pending();
  }
  bool main_visible() { return core.shell.window("main")->visible; }
  std::vector<std::string> notices() {
    std::vector<std::string> texts;
    for (const auto& event : core.shell.emitted_to("main")) {
      if (event.event == "app:notice") texts.push_back(event.payload_json);
    }
    return texts;
  }

  // Both recorders are declared before core and so outlive it. The start-up test also relies on
  // phases receiving entries from the separate cores that it builds for its cases.
  core_test::LogCapture log;
  core_test::PhaseRecorder phases;
  core_test::CoreApp core;
};

// The launch kind and the setting meet the page's signal in either order. A manual launch ignores
// hide_on_startup, so the row with the setting on is visible after the first signal. For an
// autostart the setting is unknown at first: an early signal is held back, and resolving to
// "shown" returns true so that the caller sends the signal again. With a late signal the decision
// is already there, nothing was held back, and no replay is asked for.
TEST_F(MainWindow, StartupGate_ShowsAsTheLaunchAndTheSettingDecide) {
  struct Case {
    const char* name;
    bool autostart;
    bool hide_on_startup;
    bool signal_before_decision;
    bool visible_after_first_signal;
    bool replay;  // the decision sends "settings-ready"
    bool visible_at_end;
  } cases[] = {
      // A manual launch is decided at entry: its first signal shows the window.
      {"user, early signal", false, true, true, true, false, true},
      {"user, late signal", false, false, false, true, false, true},
      {"autostart shown, early signal", true, false, true, false, true, true},
      {"autostart shown, late signal", true, false, false, true, false, true},
      {"autostart hidden, early signal", true, true, true, false, false, false},
      {"autostart hidden, late signal", true, true, false, false, false, false},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    // A fresh core for each row, because the visibility decision and the window state would
    // otherwise carry over from the row before.
    core_test::CoreApp app;
    ASSERT_TRUE(app.shell.create_window(windows::window_description("main")).has_value());
    auto& visibility = app.app.manage(std::make_shared<autostart::StartupVisibility>(entry.autostart));
    const auto visible = [&] { return app.shell.window("main")->visible; };
    bool replay = false;
    if (entry.signal_before_decision) {
      ASSERT_TRUE(windows::signal_main_window_startup(app.app, "page-load").has_value());
      EXPECT_EQ(visible(), entry.visible_after_first_signal);
      // The return value says whether a held-back signal must be repeated. For the hidden
      // autostart it is false although a signal was suppressed, because repeating it must not show
      // the window.
      replay = autostart::resolve_startup_visibility(visibility, entry.hide_on_startup);
      if (replay) ASSERT_TRUE(windows::signal_main_window_startup(app.app, "settings-ready").has_value());
    } else {
      replay = autostart::resolve_startup_visibility(visibility, entry.hide_on_startup);
      ASSERT_TRUE(windows::signal_main_window_startup(app.app, "page-load").has_value());
      EXPECT_EQ(visible(), entry.visible_after_first_signal);
    }
    EXPECT_EQ(replay, entry.replay);
    // The page's ready report passes the same gate as the signals, so it must not bring up a
    // window that an autostart was told to keep hidden.
    windows::main_renderer_ready(app.app);
    EXPECT_EQ(visible(), entry.visible_at_end);
  }
  // A suppressed signal leaves its trace in the start-up log, with the signal.
  bool suppressed = false;
  // Searches all phases instead of looking at the last one, since later rows add their own
  // entries. The detail has to be the name of the suppressed signal.
  for (const auto& [phase, detail] : phases.phases()) suppressed |= phase == "main-show-suppressed" && detail == "page-load";
  EXPECT_TRUE(suppressed);
}

// Showing undoes three states at once: hidden, minimized and unfocused. The caller's location is
// recorded as the detail of the phase, so a log can tell which place asked for the window.
TEST_F(MainWindow, ShowUnminimizesAndFocuses_AndRecordsTheCallSite) {
  ASSERT_TRUE(core.shell.minimize("main").has_value());
  ASSERT_TRUE(windows::show_main_window(core.app, "tray.cpp:12").has_value());
  const auto window = core.shell.window("main");
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->minimized);
  EXPECT_TRUE(window->focused);
  EXPECT_EQ(phases.phases().back(), (std::pair<std::string, std::string>{"main-show-request", "tray.cpp:12"}));

  // A minimized state that cannot be read is logged and taken as not minimized.
  core.shell.fail_next("window_state", "gone");
  EXPECT_TRUE(windows::show_main_window(core.app, "x:1").has_value());
  EXPECT_TRUE(log.has("[window][main] state=minimized unavailable error=gone"));
  // Unlike the unreadable minimized state, a refused focus is passed back to the caller as the
  // error of the show.
  core.shell.fail_next("set_focus", "focus refused");
  EXPECT_EQ(windows::show_main_window(core.app, "x:2").error().message, "focus refused");

  // A core without any window tells "not created" apart from a failed show. Opening a page has the
  // same precondition and gives the same message.
  core_test::CoreApp empty;
  EXPECT_EQ(windows::show_main_window(empty.app, "x:3").error().message, "主窗口尚未创建。");
  EXPECT_EQ(windows::open_main_window_page(empty.app, "home").error().message, "主窗口尚未创建。");
}

// The window starts hidden, so this proves that choosing a page also shows it. The page name
// travels as a JSON string, with its quotes, and its event is the last one emitted.
TEST_F(MainWindow, OpensAPage_ByShowingTheWindowAndNamingThePage) {
  ASSERT_TRUE(windows::open_main_window_page(core.app, "history").has_value());
  EXPECT_TRUE(main_visible());
  const auto events = core.shell.emitted_to("main");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "app:select-page");
  EXPECT_EQ(events.back().payload_json, "\"history\"");
}

// The notices' one queue (dictation control's) holds and releases them; the
// windows reach it through MainNotices.
TEST_F(MainWindow, NoticesGoToTheOneQueue_WhichTheReadyPageReleases) {
  // Records both callbacks in one list, so that their relative order can be checked. The quoted
  // text must arrive unescaped, since the queue takes plain text and not JSON. The ready report
  // adds the release after the notices.
  std::vector<std::string> queue;
  core.app.manage(std::make_shared<windows::MainNotices>(
      [&](const std::string& text) { queue.push_back("notice " + text); },
      [&] { queue.push_back("release"); }));
  windows::emit_app_notice(core.app, "first");
  windows::emit_app_notice(core.app, "second \"quoted\"");
  windows::main_renderer_ready(core.app);
  EXPECT_EQ(queue, (std::vector<std::string>{"notice first", "notice second \"quoted\"", "release"}));
}

// The shared renderer died and the main window got a new page: its first
// ready report must not show a window the user had hidden, unless no page
// had reported before (then the start's show is still to come). Steps: r a
// ready report, n the main page made anew, o another window's page made
// anew, h the user hides the window.
TEST_F(MainWindow, ARenewedPagesFirstReport_LeavesTheWindowAsItWas_OnceTheStartsReportCame) {
  // Take "rhnr": the first report shows the window, the user hides it, the page is made anew, and
  // the next report is swallowed, so the window stays hidden. In "rhnrr" the second report after
  // the renewal shows it again, so a renewal holds back just one report. In "nr" nothing had
  // reported yet, so the report counts as the start's own and shows the window.
  struct Case {
    const char* name;
    const char* steps;
    bool visible_at_end;
  } cases[] = {
      {"the start's report", "r", true},
      {"a renewed page's first report", "rhnr", false},
      {"renewed twice before it reported", "rhnnr", false},
      {"its later reports pass the gate again", "rhnrr", true},
      {"renewed before any page reported", "nr", true},
      {"another window's page made anew", "rhor", true},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    core_test::CoreApp app;
    ASSERT_TRUE(app.shell.create_window(windows::window_description("main")).has_value());
    // False means a manual launch, whose gate is open, so a window that ends hidden can only be
    // due to the renewal rule.
    app.app.manage(std::make_shared<autostart::StartupVisibility>(false));
    app.app.manage(std::make_shared<windows::MainPageReadiness>());
    int releases = 0;
    app.app.manage(std::make_shared<windows::MainNotices>([](const std::string&) {}, [&] { ++releases; }));
    std::vector<std::string> forgotten;
    auto neighbours = std::make_shared<windows::WindowNeighbours>();
    neighbours->forget_page_ready = [&](const std::string& label) { forgotten.push_back(label); };
    app.app.manage(neighbours);

    std::vector<std::string> expected_forgotten;
    int reports = 0;
    for (const char* step = entry.steps; *step != '\0'; ++step) {
      switch (*step) {
        case 'r':
          windows::main_renderer_ready(app.app);
          ++reports;
          break;
        case 'n':
          windows::page_renewed(app.app, "main");
          expected_forgotten.push_back("main");
          break;
        case 'o':
          windows::page_renewed(app.app, "recorder");
          expected_forgotten.push_back("recorder");
          break;
        case 'h':
          ASSERT_TRUE(app.shell.hide("main").has_value());
          break;
      }
    }
    // Visibility is compared only at the end of the steps. Releases are counted separately,
    // because a report that must not show the window still has to free the held notices. The
    // forgotten labels show that each renewal drops the page's readiness, whichever window it
    // concerns.
    EXPECT_EQ(app.shell.window("main")->visible, entry.visible_at_end);
    EXPECT_EQ(releases, reports) << "every report releases the held notices";
    EXPECT_EQ(forgotten, expected_forgotten);
  }
}

// Extends the main window fixture with the layout state and with event handling. The window begins
// at (200, 100) with 1000 x 700, values that differ from the onboarding layout, so a restore can
// be told from the default.
class Onboarding : public MainWindow {
 protected:
  Onboarding() {
    core.app.manage(std::make_shared<window_lifecycle::ManagedWindowCloseState>());
    layout = &core.app.manage(std::make_shared<windows::MainWindowLayoutState>());
    neighbours.apply_main_window_layout = [this](bool active) { return windows::apply_main_window_layout(core.app, active); };
    // Routes the shell's window events into the lifecycle code and hands it neighbours, whose
    // callback leads back to the layout. That gives a layout put off until fullscreen has ended a
    // way to be applied.
    core.shell.on_window_event(
        [this](const shell::WindowEvent& event) { window_lifecycle::handle_window_event(core.app, neighbours, event); });
    EXPECT_TRUE(core.shell.set_position("main", {200, 100}).has_value());
    EXPECT_TRUE(core.shell.set_physical_size("main", {1000, 700}).has_value());
  }
  shell::HeadlessWindow main() { return *core.shell.window("main"); }
  // The position follows from the size: (1920 - 880) / 2 = 520 and (1040 - 600) / 2 = 220. The
  // minimum size equals the size itself.
  void expect_onboarding_layout() {
    const auto window = main();
    EXPECT_FALSE(window.maximized);
    EXPECT_FALSE(window.description.resizable);
    EXPECT_FALSE(window.description.maximizable);
    EXPECT_EQ(window.size, (shell::PhysicalSize{880, 600}));
    EXPECT_EQ(window.description.min_size, (shell::LogicalSize{880, 600}));
    EXPECT_EQ(window.position, (shell::PhysicalPosition{520, 220}));  // centred in 1920 x 1040
  }

  windows::MainWindowLayoutState* layout = nullptr;
  window_lifecycle::Neighbours neighbours;
};

// The capture must hold the bounds the window has when not maximized, here 200, 100, 1000 and 700,
// together with the maximized flag. Saving the maximized bounds instead would leave the window
// filling the screen after a later unmaximize.
TEST_F(Onboarding, FromMaximized_CapturesTheNormalBounds_AndMaximizesAgainAfterwards) {
  ASSERT_TRUE(core.shell.set_maximized("main", true).has_value());
  ASSERT_TRUE(windows::set_main_window_onboarding_layout(core.app, true).has_value());
  EXPECT_EQ(layout->captured(), (windows::CapturedMainWindowLayout{200, 100, 1000, 700, true, false, false}));
  expect_onboarding_layout();
  // A second activation keeps the first capture.
  ASSERT_TRUE(core.shell.set_position("main", {5, 5}).has_value());
  ASSERT_TRUE(windows::set_main_window_onboarding_layout(core.app, true).has_value());
  EXPECT_EQ(layout->captured()->x, 200);

  ASSERT_TRUE(windows::set_main_window_onboarding_layout(core.app, false).has_value());
  auto window = main();
  EXPECT_TRUE(window.maximized);
  EXPECT_TRUE(window.description.resizable);
  EXPECT_TRUE(window.description.maximizable);
  EXPECT_FALSE(window.description.min_size);
  EXPECT_FALSE(layout->captured());
  // Unmaximizing reveals the normal bounds, which a maximized window hides. This shows that the
  // restore put them back before maximizing.
  ASSERT_TRUE(core.shell.set_maximized("main", false).has_value());
  EXPECT_EQ(main().position, (shell::PhysicalPosition{200, 100}));
  EXPECT_EQ(main().size, (shell::PhysicalSize{1000, 700}));
  EXPECT_TRUE(log.has("[window][layout] label=main action=restore-after-onboarding maximized=true fullscreen=false"));

  // Ending it twice: nothing captured, the default size in the middle.
  ASSERT_TRUE(windows::set_main_window_onboarding_layout(core.app, false).has_value());
  EXPECT_EQ(main().size, (shell::PhysicalSize{880, 600}));
  EXPECT_EQ(main().position, (shell::PhysicalPosition{520, 220}));
}

// Bounds read while fullscreen are those of the screen, so the first capture is provisional and
// carries a flag asking for a second reading. Once the exit has gone through the queue, the real
// bounds replace it, the flag is cleared and the fullscreen flag stays set for the way back.
TEST_F(Onboarding, FromFullscreen_LeavesItFirst_RereadsTheBounds_AndReturnsToFullscreen) {
  ASSERT_TRUE(core.shell.set_fullscreen("main", true).has_value());
  core.shell.run_pending();
  ASSERT_TRUE(main().fullscreen);
  ASSERT_TRUE(windows::set_main_window_onboarding_layout(core.app, true).has_value());
  // Captured with fullscreen bounds, to be refreshed; the layout waits for the exit.
  EXPECT_TRUE(layout->captured()->refresh_after_fullscreen);
  EXPECT_EQ(layout->captured()->width, 1920u);
  core.shell.run_pending();  // fullscreen left, the deferred layout applied
  EXPECT_FALSE(main().fullscreen);
  EXPECT_EQ(layout->captured(), (windows::CapturedMainWindowLayout{200, 100, 1000, 700, false, true, false}));
  expect_onboarding_layout();

  ASSERT_TRUE(windows::set_main_window_onboarding_layout(core.app, false).has_value());
  core.shell.run_pending();
  EXPECT_TRUE(main().fullscreen);
  EXPECT_FALSE(layout->captured());
}

// The capture may be cleared only after the whole restore has worked. Had the failed attempt
// dropped it, the second call would find nothing and put the window at the default (520, 220)
// instead of (200, 100).
TEST_F(Onboarding, AFailedRestoreKeepsTheCapture_SoThatALaterCallRestores) {
  ASSERT_TRUE(windows::set_main_window_onboarding_layout(core.app, true).has_value());
  core.shell.fail_next("set_position", "window system busy");
  auto ended = windows::set_main_window_onboarding_layout(core.app, false);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message, "window system busy");
  EXPECT_TRUE(layout->captured());
  ASSERT_TRUE(windows::set_main_window_onboarding_layout(core.app, false).has_value());
  EXPECT_EQ(main().position, (shell::PhysicalPosition{200, 100}));
}

}  // namespace
