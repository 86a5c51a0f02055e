/*
 * Drives the window event, page load and second-start handlers of window_lifecycle through a test
 * shell and checks visibility, parked entries and log lines. The fixture routes the shell's events
 * into the handlers and supplies neighbour callbacks that record their arguments and mostly answer
 * with a result the test can set. Leaving fullscreen takes two steps: a request parks an entry in
 * ManagedWindowCloseState, and core.shell.run_pending() later delivers the size change that
 * carries it out. The fullscreen tests therefore look at the window and the entries before and
 * after that call.
 */
#include <gtest/gtest.h>

#include "tests/support/core_test_support.h"
#include "window_lifecycle/window_lifecycle.h"

namespace {

using namespace velmora;
using core_test::CoreApp;
using core_test::LogCapture;
using shell::WindowEvent;
using shell::WindowEventKind;
using window_lifecycle::ManagedWindowCloseState;

// The shell with the program's window handlers attached, and neighbours that
// record what they were asked.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The event handler is passed core.app and no close state, so the state is managed by the app
    // before the handlers are attached. The pointer is to that same object, which lets a test seed
    // and inspect entries.
    state = &core.app.manage(std::make_shared<ManagedWindowCloseState>());
    // Label and reason go into one string, so a single comparison checks both.
    neighbours.release_capture_on_blur = [this](const std::string& label, const std::string& reason) {
      released.push_back(label + "/" + reason);
    };
    // This callback really hides the window in the shell, so the focus test can check visibility
    // instead of a recorded call.
    neighbours.hide_language_picker = [this]() { return core.shell.hide("language-picker"); };
    neighbours.resize_embedded_login_view = [this]() -> Result<void> {
      ++login_view_resizes;
      return resize_result;
    };
    neighbours.apply_main_window_layout = [this](bool active) -> Result<void> {
      layouts.push_back(active);
      // The hide of the same size change comes first.
      hidden_when_layout_applied = !core.shell.window("main")->visible;
      return {};
    };
    neighbours.signal_main_window_startup = [this](const std::string& signal) -> Result<void> {
      signals.push_back(signal);
      return signal_result;
    };
    neighbours.show_main_window = [this](const std::string& location) -> Result<void> {
      show_locations.push_back(location);
      return show_result;
    };
    // The lambdas read the fixture's neighbours at each event, so a test may swap a callback after
    // SetUp and the next event uses the new one.
    core.shell.on_window_event(
        [this](const WindowEvent& event) { window_lifecycle::handle_window_event(core.app, neighbours, event); });
    core.shell.on_page_load(
        [this](const shell::PageLoadEvent& event) { window_lifecycle::handle_page_load(neighbours, event); });
  }

  // A failed ASSERT leaves only this helper, not the calling test, and needs the void return type.
  void add_shown(const std::string& label, bool fullscreen = false) {
    core.add_window(label, fullscreen);
    ASSERT_TRUE(core.shell.show(label).has_value());
  }
  // Needs an existing window, because the lookup is dereferenced without a check.
  bool visible(const std::string& label) { return core.shell.window(label)->visible; }

  LogCapture log;
  CoreApp core;
  ManagedWindowCloseState* state = nullptr;
  window_lifecycle::Neighbours neighbours;
  std::vector<std::string> released;
  std::vector<bool> layouts;
  std::vector<std::string> signals;
  std::vector<std::string> show_locations;
  int login_view_resizes = 0;
  bool hidden_when_layout_applied = false;
  // Default-constructed results stand for success. A test assigns an error to make the matching
  // callback fail, which it does after it has recorded the call.
  Result<void> resize_result;
  Result<void> signal_result;
  Result<void> show_result;
};

TEST_F(Lifecycle, TurnsTheCloseOfEveryWindowOfOursIntoAHide_ButLetsTheLoginWindowClose) {
  const std::vector<std::string> hidden_on_close = {"main",          "settings",       "language-picker", "recorder",
                                                    "island-notice", "hot-word-toast", "ask-result"};
  for (const auto& label : hidden_on_close) {
    SCOPED_TRACE(label);
    add_shown(label);
    core.shell.request_close(label);
    // Must come before visible(), which would dereference the missing window if the close had
    // destroyed it.
    ASSERT_TRUE(core.shell.has_window(label)) << "the window was destroyed";
    EXPECT_FALSE(visible(label));
  }
  add_shown("login");
  core.shell.request_close("login");
  EXPECT_FALSE(core.shell.has_window("login"));
  // Every close let go of a capture the window may have owned; the destroyed one twice.
  EXPECT_EQ(released.size(), hidden_on_close.size() + 2);
  // Seven hidden windows give one record each and login gives two, nine in all, so the last record
  // belongs to login.
  EXPECT_EQ(released.back(), "login/owner-window-unavailable");
}

// The first close only asks to leave fullscreen and parks a hide; the second finds that entry and
// joins it. The window has to stay visible until run_pending() delivers the size change.
TEST_F(Lifecycle, HidesAFullscreenWindowOnlyAfterItHasLeftFullscreen_CoalescingRepeatedCloses) {
  add_shown("main", /*fullscreen=*/true);
  core.shell.request_close("main");
  EXPECT_TRUE(visible("main"));
  EXPECT_TRUE(log.has("[window][close] label=main action=exit-fullscreen-before-hide"));
  core.shell.request_close("main");
  EXPECT_TRUE(log.has("[window][close] label=main action=coalesce-deferred-hide"));
  EXPECT_TRUE(visible("main"));

  core.shell.run_pending();  // the window system reports the windowed size
  EXPECT_FALSE(visible("main"));
  EXPECT_FALSE(core.shell.window("main")->fullscreen);
  // Two closes led to a single hide, which shows that the second one parked nothing of its own.
  EXPECT_EQ(log.count("action=hide-after-fullscreen-exit"), 1);
  // The entry is used up by the hide. One left behind could hide the window again at a later size
  // change.
  EXPECT_FALSE(state->has_entry("main"));
}

TEST_F(Lifecycle, CarriesOutALayoutAndAHideAskedForInFullscreen_HideFirst) {
  add_shown("main", /*fullscreen=*/true);
  // The value is true when the layout was parked until fullscreen is left, and false when there is
  // nothing to wait for.
  auto deferred = window_lifecycle::apply_layout_after_fullscreen(core.shell, *state, "main", true);
  ASSERT_TRUE(deferred.has_value());
  EXPECT_TRUE(deferred.value());
  EXPECT_TRUE(log.has("[window][layout] label=main action=exit-fullscreen-before-layout active=true"));
  // The window is already on its way out of fullscreen for the layout, so the hide joins that exit
  // instead of starting another.
  core.shell.request_close("main");
  EXPECT_TRUE(log.has("action=coalesce-deferred-hide"));
  // A later layout request replaces the earlier one.
  ASSERT_TRUE(window_lifecycle::apply_layout_after_fullscreen(core.shell, *state, "main", false).value());
  EXPECT_TRUE(log.has("action=coalesce-deferred-layout active=false"));

  core.shell.run_pending();
  // One element only: the earlier request for true was overwritten in the entry, not queued ahead
  // of false.
  EXPECT_EQ(layouts, std::vector<bool>{false});
  EXPECT_TRUE(hidden_when_layout_applied);
  EXPECT_TRUE(log.has("[window][layout] label=main action=apply-after-fullscreen-exit active=false"));
}

TEST_F(Lifecycle, AppliesALayoutAtOnce_WhenTheWindowIsNotFullscreen) {
  add_shown("main");
  auto deferred = window_lifecycle::apply_layout_after_fullscreen(core.shell, *state, "main", true);
  ASSERT_TRUE(deferred.has_value());
  // False says that nothing was put off, and no entry exists that a later size change could act
  // on.
  EXPECT_FALSE(deferred.value());
  EXPECT_FALSE(state->has_entry("main"));
}

TEST_F(Lifecycle, ReportsLayoutFailures_AndLeavesNoEntryBehind) {
  add_shown("main", /*fullscreen=*/true);
  // The injected failure hits the next call of the named operation only. That is why the second
  // half of this test can read the fullscreen state again and get as far as set_fullscreen.
  core.shell.fail_next("is_fullscreen", "no answer");
  auto unread = window_lifecycle::apply_layout_after_fullscreen(core.shell, *state, "main", true);
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().message, "failed to read fullscreen state before changing main layout: no answer");

  core.shell.fail_next("set_fullscreen", "refused");
  auto stuck = window_lifecycle::apply_layout_after_fullscreen(core.shell, *state, "main", true);
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().message, "failed to exit fullscreen before changing main layout: refused");
  // The window is still fullscreen after the refusal. A kept entry would change the layout
  // whenever the user left fullscreen later on.
  EXPECT_FALSE(state->has_entry("main"));
}

// A close must take effect even when the shell cannot answer, so both fullscreen failures fall
// back to hiding at once, and each leaves its own log line.
TEST_F(Lifecycle, HidesDirectly_WhenFullscreenCannotBeReadOrLeft) {
  add_shown("main", /*fullscreen=*/true);
  core.shell.fail_next("is_fullscreen", "no answer");
  core.shell.request_close("main");
  EXPECT_FALSE(visible("main"));
  EXPECT_TRUE(log.has("failed to read fullscreen state for main window: no answer"));

  add_shown("settings", /*fullscreen=*/true);
  core.shell.fail_next("set_fullscreen", "refused");
  core.shell.request_close("settings");
  EXPECT_FALSE(visible("settings"));
  EXPECT_TRUE(log.has("failed to exit fullscreen before hiding settings window: refused"));
  EXPECT_FALSE(state->has_entry("settings"));

  // Here the window is not fullscreen and the hide itself fails, which is reported in the log.
  add_shown("recorder");
  core.shell.fail_next("hide", "gone");
  core.shell.request_close("recorder");
  EXPECT_TRUE(log.has("failed to hide recorder window: gone"));
}

TEST_F(Lifecycle, WaitsWhileStillFullscreen_AndDropsEntriesWhoseStateCannotBeConfirmed) {
  add_shown("main", /*fullscreen=*/true);
  // The entries are seeded by hand without asking the shell to leave fullscreen, so the window
  // really is still fullscreen when the action runs.
  state->add_hide("main");
  state->set_layout("main", true);
  // nullopt hands the caller no layout to apply. Both entries must survive this, since the size
  // change that ends fullscreen is still to come.
  EXPECT_EQ(window_lifecycle::run_deferred_window_action(core.shell, *state, "main"), std::nullopt);
  EXPECT_TRUE(state->hide_pending("main"));
  EXPECT_EQ(state->layout_pending("main"), true);
  EXPECT_TRUE(visible("main"));

  // With the state unreadable, waiting on could last forever: the hide is carried out, while the
  // layout is dropped and nullopt returned.
  core.shell.fail_next("is_fullscreen", "no answer");
  EXPECT_EQ(window_lifecycle::run_deferred_window_action(core.shell, *state, "main"), std::nullopt);
  EXPECT_FALSE(state->has_entry("main"));
  EXPECT_FALSE(visible("main"));  // the pending hide still happens
  EXPECT_TRUE(log.has("failed to confirm fullscreen exit for deferred main action: no answer"));
}

TEST_F(Lifecycle, DropsADeferredLayoutOfAnotherWindowThanMain) {
  add_shown("settings", /*fullscreen=*/true);
  // The label is not checked when the layout is parked, so the request for settings is accepted
  // with true. Only when it is carried out is it dropped, with a log line and no call to the
  // layout neighbour.
  ASSERT_TRUE(window_lifecycle::apply_layout_after_fullscreen(core.shell, *state, "settings", true).value());
  core.shell.run_pending();
  EXPECT_TRUE(layouts.empty());
  EXPECT_TRUE(log.has("ignored deferred windowed layout for unsupported settings window"));
}

TEST_F(Lifecycle, ForgetsTheEntriesOfADestroyedWindow_LoggingOnlyWhenThereWereAny) {
  add_shown("settings");
  // The event is delivered by hand and the window stays in the shell, so the same label can be
  // used again below.
  core.shell.deliver_window_event({WindowEventKind::destroyed, "settings", {}, nullptr});
  EXPECT_FALSE(log.has("clear-deferred-on-destroy"));
  state->add_hide("settings");
  state->set_layout("settings", false);
  core.shell.deliver_window_event({WindowEventKind::destroyed, "settings", {}, nullptr});
  EXPECT_FALSE(state->has_entry("settings"));
  // A parked hide and a parked layout for one label are cleared together and give one line, not
  // two.
  EXPECT_EQ(log.count("[window][lifecycle] label=settings action=clear-deferred-on-destroy"), 1);
}

TEST_F(Lifecycle, ReleasesCapturesWhenAWindowOtherThanMainLosesFocus_AndHidesTheLanguagePicker) {
  add_shown("main");
  add_shown("settings");
  add_shown("language-picker");
  // Main losing focus must leave captures alone, unlike the loss of focus of settings just below.
  core.shell.deliver_window_event({WindowEventKind::focus_lost, "main", {}, nullptr});
  EXPECT_TRUE(released.empty());
  core.shell.deliver_window_event({WindowEventKind::focus_lost, "settings", {}, nullptr});
  EXPECT_EQ(released, std::vector<std::string>{"settings/owner-window-unavailable"});
  EXPECT_TRUE(visible("settings"));
  // Gaining focus is the control case: the hide has to hang on the loss of focus and not on any
  // focus event of the picker.
  core.shell.deliver_window_event({WindowEventKind::focus_gained, "language-picker", {}, nullptr});
  EXPECT_TRUE(visible("language-picker"));
  core.shell.deliver_window_event({WindowEventKind::focus_lost, "language-picker", {}, nullptr});
  EXPECT_FALSE(visible("language-picker"));

  // The replaced callback fails without touching the shell, so the log line is the only trace.
  neighbours.hide_language_picker = []() -> Result<void> { return make_error(ErrorCode::not_found, "语种选择窗口尚未创建。"); };
  core.shell.deliver_window_event({WindowEventKind::focus_lost, "language-picker", {}, nullptr});
  EXPECT_TRUE(log.has("failed to hide language picker after focus loss: 语种选择窗口尚未创建。"));
}

TEST_F(Lifecycle, FitsTheEmbeddedLoginViewWhenMainIsResized_AndGoesOnWhenThatFails) {
  add_shown("main");
  add_shown("settings");
  core.shell.deliver_window_event({WindowEventKind::resized, "settings", {400, 300}, nullptr});
  EXPECT_EQ(login_view_resizes, 0);
  resize_result = make_error(ErrorCode::not_found, "no main window");
  core.shell.deliver_window_event({WindowEventKind::resized, "main", {900, 700}, nullptr});
  // The call is counted although it returned an error; the failure ends in the log and does not
  // stop the event.
  EXPECT_EQ(login_view_resizes, 1);
  EXPECT_TRUE(log.has("failed to resize embedded login view: no main window"));
}

TEST_F(Lifecycle, SignalsTheMainWindowOnlyWhenItsPageHasFinishedLoading) {
  core.add_window("settings");  // its load finished: no signal
  EXPECT_TRUE(signals.empty());
  // The started stage neither signals nor logs. Signalling here would bring the window up before
  // its page is ready.
  core.shell.deliver_page_load({"main", shell::PageLoadStage::started, "velmora://localhost/index.html"});
  EXPECT_TRUE(signals.empty());
  EXPECT_FALSE(log.has("page-load=finished"));

  signal_result = make_error(ErrorCode::not_found, "主窗口尚未创建。");
  core.shell.deliver_page_load({"main", shell::PageLoadStage::finished, "velmora://localhost/index.html"});
  // The neighbour was asked and then failed, so the signal is on record and the error shows up in
  // the log line below.
  EXPECT_EQ(signals, std::vector<std::string>{"page-load"});
  EXPECT_TRUE(log.has("[window][main] page-load=finished urlScheme=velmora"));
  EXPECT_TRUE(log.has("failed to show main window after page load: 主窗口尚未创建。"));
}

// A page made anew after its renderer died is no start: its load must not
// show a main window the user had hidden. The windows hear of the new page.
TEST_F(Lifecycle, ARenewedMainPagesLoad_SignalsNothing_AndTheNewPageIsPassedOn) {
  std::vector<std::string> renewed;
  // SetUp leaves this callback unset, so it is supplied here before the first page_renewed event.
  neighbours.page_renewed = [&](const std::string& label) { renewed.push_back(label); };
  core.shell.deliver_window_event({WindowEventKind::page_renewed, "recorder", {}, nullptr});
  core.shell.deliver_window_event({WindowEventKind::page_renewed, "main", {}, nullptr});
  EXPECT_EQ(renewed, (std::vector<std::string>{"recorder", "main"}));
  EXPECT_TRUE(log.has("[window][lifecycle] label=recorder action=page-renewed"));

  const std::string url = "velmora://localhost/index.html";
  // The trailing true marks the load as that of a renewed page; the loads in the test above leave
  // it out.
  core.shell.deliver_page_load({"main", shell::PageLoadStage::started, url, true});
  core.shell.deliver_page_load({"main", shell::PageLoadStage::finished, url, true});
  EXPECT_TRUE(signals.empty());
  EXPECT_TRUE(log.has("[window][main] page-load=finished urlScheme=velmora renewed=true"));
  // The page's loads after that are its own again.
  core.shell.deliver_page_load({"main", shell::PageLoadStage::finished, url});
  EXPECT_EQ(signals, std::vector<std::string>{"page-load"});
}

TEST_F(Lifecycle, BringsTheMainWindowForwardOnASecondManualStart_ButNotOnAnAutostartOne) {
  // Has to exist before the handler is called in order to see both phases.
  core_test::PhaseRecorder phases;
  window_lifecycle::on_second_instance(neighbours, {"--autostart"}, "/");
  EXPECT_TRUE(show_locations.empty());
  // An argument other than --autostart counts as a manual start, as does the empty list further
  // down.
  window_lifecycle::on_second_instance(neighbours, {"--from-menu"}, "/");
  ASSERT_EQ(show_locations.size(), 1u);
  // rfind with position 0 is a test for a prefix. The source line after the colon is left open, so
  // moving code in that file does not break this.
  EXPECT_EQ(show_locations[0].rfind("src/window_lifecycle/window_lifecycle.cpp:", 0), 0u) << show_locations[0];
  // The autostart is recorded as a phase too, although it showed nothing.
  EXPECT_EQ(phases.phases(), (std::vector<std::pair<std::string, std::string>>{
                                 {"second-instance", "autostart"}, {"second-instance", "manual"}}));

  show_result = make_error(ErrorCode::not_found, "主窗口尚未创建。");
  window_lifecycle::on_second_instance(neighbours, {}, "/");
  EXPECT_TRUE(log.has("failed to focus running instance: 主窗口尚未创建。"));
}

}  // namespace
