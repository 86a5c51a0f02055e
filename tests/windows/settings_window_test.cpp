/*
 * Checks how the settings window opens, on which tab, and which error text comes back when a step
 * fails. An opening runs as a task that passes its work to the main thread and waits for the
 * answer; the fixture supplies both threads, and the shell's queue modes and fail_next bring about
 * the failures. The tab reaches the page as an event when a hidden window is shown, not when a
 * visible one is brought forward.
 */
#include <gtest/gtest.h>

#include <mutex>

#include <future>
#include <thread>

#include "tests/support/core_test_support.h"
#include "windows/main_window.h"
#include "windows/settings_window.h"
#include "windows/window_set.h"

namespace {

using namespace velmora;

// The match is exact: a capital letter or a leading space already makes the name unknown, and a
// missing tab is treated the same way.
TEST(SettingsTabs, AnExactTabNameIsKept_AnythingElseIsGeneral) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {"shortcuts", "shortcuts"}, {"test-service", "test-service"}, {"about", "about"}, {std::nullopt, "general"},
      {"General", "general"},     {" shortcuts", "general"},        {"unknown", "general"}, {"", "general"}};
  for (const auto& [tab, expected] : cases) {
    SCOPED_TRACE(tab.value_or("(none)"));
    EXPECT_EQ(windows::settings_tab_name(tab), expected);
  }
}

class SettingsWindow : public ::testing::Test {
 protected:
  SettingsWindow() {
    EXPECT_TRUE(core.shell.create_window(windows::window_description("settings")).has_value());
    core.shell.run_pending();
  }
  // Opens from a task thread while this thread plays the main thread.
  Result<void> open(std::optional<std::string> tab) {
    // The task blocks until its queued work is done, and that work runs in run_pending, so this
    // thread must keep pumping until the future is ready. The lambda refers to locals, which is
    // why the join comes before the return.
    std::promise<Result<void>> done;
    auto answer = done.get_future();
    std::thread task([&] { done.set_value(windows::run_settings_window_task(core.app, tab)); });
    while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) core.shell.run_pending();
    task.join();
    return answer.get();
  }
  std::vector<std::string> tab_events() {
    std::vector<std::string> tabs;
    for (const auto& event : core.shell.emitted_to("settings")) {
      if (event.event == "settings:select-tab") tabs.push_back(event.payload_json);
    }
    return tabs;
  }

  core_test::LogCapture log;
  core_test::CoreApp core;
};

TEST_F(SettingsWindow, AHiddenWindowShowsOnTheAskedTab) {
  ASSERT_TRUE(open("shortcuts").has_value());
  const auto window = core.shell.window("settings");
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(window->focused);
  EXPECT_EQ(tab_events(), (std::vector<std::string>{"\"shortcuts\""}));
  EXPECT_TRUE(log.has("[window][settings] action=show visible_before=false minimized_before=false visible_after=true "
                      "focused_after=true tab=shortcuts"));
}

// The second and third openings ask for about, but the window is already open, so the event of the
// first one, general, stays the only one. The log still records the requested tab. A minimized
// window counts as visible.
TEST_F(SettingsWindow, AVisibleOrMinimizedWindowIsBroughtForward_KeepingItsTab) {
  ASSERT_TRUE(open(std::nullopt).has_value());
  EXPECT_EQ(tab_events(), (std::vector<std::string>{"\"general\""}));
  ASSERT_TRUE(open("about").has_value());
  ASSERT_TRUE(core.shell.minimize("settings").has_value());
  ASSERT_TRUE(open("about").has_value());
  EXPECT_FALSE(core.shell.window("settings")->minimized);
  EXPECT_EQ(tab_events().size(), 1u);
  EXPECT_TRUE(log.has("action=activate visible_before=true minimized_before=false"));
  EXPECT_TRUE(log.has("action=activate visible_before=true minimized_before=true visible_after=true "
                      "focused_after=true tab=about"));
}

// Called on this thread without pumping, as neither mode keeps the work. A dropped task ends the
// wait with an interruption error; a refused one gives the shell's text behind a prefix.
TEST_F(SettingsWindow, AnOpeningTheMainThreadDropsOrRefusesEndsWithItsOwnError) {
  core.shell.set_main_queue(shell::MainQueueMode::drop);
  EXPECT_EQ(windows::run_settings_window_task(core.app, "general").error().message, "设置窗口显示任务意外中断。");
  core.shell.set_main_queue(shell::MainQueueMode::refuse);
  EXPECT_EQ(windows::run_settings_window_task(core.app, "general").error().message,
            "无法调度设置窗口显示：the main thread refused the task");
  EXPECT_FALSE(core.shell.window("settings")->visible);
}

// A failed show passes the shell's text on unchanged, whereas a failed visibility check gets a
// prefix of its own.
TEST_F(SettingsWindow, ShowingFailures_AreTheShellsOrTheirOwn) {
  core.shell.fail_next("show", "cannot map");
  EXPECT_EQ(open("general").error().message, "cannot map");
  core.shell.fail_next("is_visible", "no answer");
  EXPECT_EQ(open("general").error().message, "无法确认设置窗口显示状态：no answer");
  core_test::CoreApp empty;
  EXPECT_EQ(windows::show_settings_window(empty.app, "general").error().message, "设置窗口尚未创建。");
}

// The activation returns nothing, so its failure goes to the log and to a notice. The text nests
// the causes: could not open, could not schedule, then the shell's own words. The callback may run
// on another thread, hence the mutex.
TEST_F(SettingsWindow, ADetachedOpeningThatFailsRaisesANoticeForTheMainWindow) {
  std::mutex mutex;
  std::vector<std::string> notices;
  core.app.manage(std::make_shared<windows::MainNotices>(
      [&](const std::string& text) {
        std::lock_guard lock(mutex);
        notices.push_back(text);
      },
      [] {}));
  core.shell.set_main_queue(shell::MainQueueMode::refuse);
  windows::settings_window_activation_task(core.app, "feedback");
  ASSERT_TRUE(core_test::wait_until([&] { return log.has("[window][settings] async activation failed: "); }));
  ASSERT_TRUE(core_test::wait_until([&] {
    std::lock_guard lock(mutex);
    return !notices.empty();
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(notices, std::vector<std::string>{"无法打开设置窗口：无法调度设置窗口显示：the main thread refused the task"});
}

// The second argument is the label of the calling window, so a call in the recorder's name is
// turned away and changes nothing. An accepted hide has taken effect when the call returns,
// without a queue run.
TEST_F(SettingsWindow, OnlyTheSettingsWindowMayHideItself) {
  ASSERT_TRUE(open("general").has_value());
  auto refused = windows::hide_settings_window(core.app, "recorder");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "只有设置窗口可以隐藏自身。");
  EXPECT_TRUE(core.shell.window("settings")->visible);
  ASSERT_TRUE(windows::hide_settings_window(core.app, "settings").has_value());
  EXPECT_FALSE(core.shell.window("settings")->visible);
}

}  // namespace
