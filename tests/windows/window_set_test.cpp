/*
 * Checks the creation of the helper windows and the operations that run over the whole set: theme,
 * icons and hiding at sign-out. Creation goes window by window and records a phase after each, so
 * the phases show how far a start got before it failed. Tests plug in their own hooks and icon
 * bytes through WindowNeighbours, which the app must manage before the call that uses it. main and
 * settings are not made by create_auxiliary_windows, so tests that need them create them first.
 */
#include <gtest/gtest.h>

#include "startup/startup.h"
#include "tests/support/core_test_support.h"
#include "window_lifecycle/window_lifecycle.h"
#include "windows/app_icon.h"
#include "windows/window_set.h"

namespace {

using namespace velmora;

class WindowSet : public ::testing::Test {
 protected:
  // ASSERT leaves only this helper, so the calling test goes on after a failure here.
  void create_configured() {
    for (const char* label : {"main", "settings"}) {
      ASSERT_TRUE(core.shell.create_window(windows::window_description(label)).has_value());
    }
  }
  std::vector<std::string> ready_phases() const {
    std::vector<std::string> ready;
    for (const auto& name : phases.names()) {
      // The suffix is six characters long, so the length check leaves out a name that consists of
      // the suffix alone.
      if (name.size() > 6 && name.ends_with("-ready")) ready.push_back(name);
    }
    return ready;
  }

  core_test::LogCapture log;
  core_test::PhaseRecorder phases;
  core_test::CoreApp core;
};

// A phase is recorded as each window is finished, so the list of phases doubles as the creation
// order. The windows share one index.html, and the query tells their pages apart.
TEST_F(WindowSet, CreatesTheFiveAuxiliaryWindowsHidden_InOrder_EachWithItsPage) {
  ASSERT_TRUE(windows::create_auxiliary_windows(core.app).has_value());
  EXPECT_EQ(ready_phases(), (std::vector<std::string>{"island-notice-ready", "recorder-ready", "hot-word-toast-ready",
                                                       "ask-result-ready", "language-picker-ready"}));
  const std::pair<const char*, const char*> pages[] = {{"island-notice", "index.html?islandNotice=1"},
                                                       {"recorder", "index.html?overlay=1"},
                                                       {"hot-word-toast", "index.html?hotWordToast=1"},
                                                       {"ask-result", "index.html?askResult=1"},
                                                       {"language-picker", "index.html?languagePicker=1"}};
  for (const auto& [label, url] : pages) {
    SCOPED_TRACE(label);
    auto window = core.shell.window(label);
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->visible);
    EXPECT_EQ(window->description.url, url);
    EXPECT_FALSE(window->description.decorations);
    EXPECT_TRUE(window->description.always_on_top);
  }
  // Overlays never take the focus and get the transparent page script; the others may.
  const auto recorder = core.shell.window("recorder")->description;
  EXPECT_FALSE(recorder.focusable);
  EXPECT_TRUE(recorder.skip_taskbar);
  EXPECT_EQ(recorder.background, (shell::Rgba{0, 0, 0, 0}));
  // Fatal, because the next check indexes the list.
  ASSERT_EQ(recorder.initialization_scripts.size(), 1u);
  EXPECT_NE(recorder.initialization_scripts[0].find("recorder-transparent-bootstrap"), std::string::npos);
  const auto ask = core.shell.window("ask-result")->description;
  EXPECT_TRUE(ask.focusable);
  EXPECT_EQ(ask.min_size, (shell::LogicalSize{640, 420}));
  EXPECT_TRUE(ask.initialization_scripts.empty());
}

// The toast is third in the order, so the first two windows are built and get their phases before
// the call stops. Nothing is rolled back, and the two after it are not built.
TEST_F(WindowSet, AWindowThatCannotBeBuiltStopsTheRest_AndKeepsTheOnesBefore) {
  // A window of that label already exists, so building the third one fails.
  ASSERT_TRUE(core.shell.create_window(windows::window_description("hot-word-toast")).has_value());
  auto created = windows::create_auxiliary_windows(core.app);
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(core.shell.has_window("island-notice"));
  EXPECT_TRUE(core.shell.has_window("recorder"));
  EXPECT_FALSE(core.shell.has_window("ask-result"));
  EXPECT_FALSE(core.shell.has_window("language-picker"));
  EXPECT_EQ(ready_phases(), (std::vector<std::string>{"island-notice-ready", "recorder-ready"}));
}

// The hook runs after the picker window is built but before its phase is recorded: the window
// exists, yet there are four phases instead of five. The hook's error comes back unchanged.
TEST_F(WindowSet, AFailedPickerHookStopsTheStart_BeforeItsPhase) {
  auto neighbours = std::make_shared<windows::WindowNeighbours>();
  neighbours->install_language_picker_focus_hook = []() -> Result<void> {
    return make_error(ErrorCode::io_failed, "无法配置语种弹窗原生失焦行为：gone");
  };
  core.app.manage(neighbours);
  auto created = windows::create_auxiliary_windows(core.app);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message, "无法配置语种弹窗原生失焦行为：gone");
  EXPECT_TRUE(core.shell.has_window("language-picker"));
  EXPECT_EQ(ready_phases().size(), 4u);
}

// A preference changes the application's theme and that of windows already open. Names are
// compared exactly, so Light with a capital falls back to the system theme.
TEST_F(WindowSet, ThemeTexts_LightAndDarkChoose_AnythingElseFollowsTheSystem) {
  create_configured();
  const std::pair<const char*, shell::Theme> cases[] = {{"light", shell::Theme::light},
                                                        {"dark", shell::Theme::dark},
                                                        {"system", shell::Theme::follow_system},
                                                        {"", shell::Theme::follow_system},
                                                        {"Light", shell::Theme::follow_system}};
  for (const auto& [text, theme] : cases) {
    SCOPED_TRACE(text);
    windows::apply_theme_preference(core.app, text);
    EXPECT_EQ(core.shell.theme(), theme);
    EXPECT_EQ(core.shell.window_state("settings").value().theme, theme);
    EXPECT_TRUE(log.has(std::string("[window][theme] preference=") + text + " scope=app"));
  }
  // A window created later takes the application's theme.
  windows::apply_theme_preference(core.app, "dark");
  ASSERT_TRUE(windows::create_auxiliary_windows(core.app).has_value());
  EXPECT_EQ(core.shell.window_state("recorder").value().theme, shell::Theme::dark);
}

TEST_F(WindowSet, IconsGoToEveryWindow_AndAFailureIsLoggedForThatWindowOnly) {
  create_configured();
  auto neighbours = std::make_shared<windows::WindowNeighbours>();
  neighbours->big_icon_png = windows::application_icon_png(32).value();
  neighbours->small_icon_png = windows::application_icon_png(16).value();
  core.app.manage(neighbours);
  // Spoils the next native_handle call alone, so main loses its icons while settings, reached
  // after it, still gets both, the 32 pixel one first.
  core.shell.fail_next("native_handle", "no native window");
  windows::apply_window_icons(core.app);
  // Labels are walked in order: "main" comes first and meets the failure.
  EXPECT_TRUE(core.shell.window("main")->icon_pngs.empty());
  EXPECT_TRUE(log.has("[window][icon] label=main packagedIconApplied=false error=no native window"));
  EXPECT_EQ(core.shell.window("settings")->icon_pngs,
            (std::vector<std::vector<std::uint8_t>>{neighbours->big_icon_png, neighbours->small_icon_png}));
}

TEST(ApplicationIcon, HoldsBothIconSizesAsPng_AndRefusesABrokenGroup) {
  for (int pixels : {16, 32}) {
    auto png = windows::application_icon_png(pixels);
    ASSERT_TRUE(png) << pixels;
    // A PNG signature alone takes 8 bytes, so a real image must be longer. The second byte of that
    // signature is the letter P.
    ASSERT_GT(png->size(), 8u);
    EXPECT_EQ((*png)[1], 'P');
  }
  // A directory entry whose data runs past the end of the file.
  std::vector<std::uint8_t> broken = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 0xff, 0xff, 0, 0, 22, 0, 0, 0};
  EXPECT_FALSE(windows::icon_group_png(broken, 16));
  EXPECT_FALSE(windows::icon_group_png({}, 16));
}

// Windows are hidden, not closed: the close count stays 0, so the same windows can be shown again
// later. settings is minimized as well and must still end up hidden. ask-result was not created
// before the call; it is passed over and still does not exist afterwards.
TEST_F(WindowSet, SignOutHidesTheAuxiliaryWindows_ButNotMain_SkippingMissingOnes) {
  create_configured();
  ASSERT_TRUE(core.shell.create_window(windows::window_description("recorder")).has_value());
  core.app.manage(std::make_shared<window_lifecycle::ManagedWindowCloseState>());
  bool notice_cleared = false;
  auto neighbours = std::make_shared<windows::WindowNeighbours>();
  neighbours->clear_island_notice = [&] { notice_cleared = true; };
  core.app.manage(neighbours);
  for (const char* label : {"main", "settings", "recorder"}) ASSERT_TRUE(core.shell.show(label).has_value());
  ASSERT_TRUE(core.shell.minimize("settings").has_value());

  windows::hide_auxiliary_windows(core.app);
  EXPECT_TRUE(notice_cleared);
  EXPECT_FALSE(core.shell.window("settings")->visible);
  EXPECT_FALSE(core.shell.window("recorder")->visible);
  EXPECT_TRUE(core.shell.window("main")->visible);
  EXPECT_FALSE(core.shell.window("ask-result"));
  EXPECT_EQ(core.shell.calls("close"), 0);
}

}  // namespace
