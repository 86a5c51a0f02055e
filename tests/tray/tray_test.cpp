/*
 * Checks the tray at two levels: the builder that turns a TrayInputs value into menu entries, and
 * the Tray object that connects such a menu to a shell and to the rest of the application. The
 * second level runs on a headless shell with callbacks that read the fixture's fields and append
 * to one call list. A test changes a field, picks an entry or clicks the icon, then compares the
 * list, the notices, the log or the shell's stored tray. Tests that read the shell's tray call
 * create() first, because there is no icon before it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "shell/headless_shell.h"
#include "tests/support/core_test_support.h"
#include "tray/tray.h"

namespace {

using namespace velmora;
using shell::TrayMenuItem;
using records::AssistantMode;
using records::RecorderStatus;

// Searches depth first, so an entry is compared before its children and the first match wins.
// Entries with an empty id, such as submenu headings, never match themselves, but their children
// are still searched. The pointer refers into the passed menu and is valid only while that menu
// lives unchanged; nullptr means no entry has the id.
const TrayMenuItem* find_item(const std::vector<TrayMenuItem>& menu, const std::string& id) {
  for (const auto& entry : menu) {
    if (!entry.id.empty() && entry.id == id) return &entry;
    if (const auto* inner = find_item(entry.children, id)) return inner;
  }
  return nullptr;
}

// One line per entry: "id|text|enabled|checked", submenus indented.
void outline(const std::vector<TrayMenuItem>& menu, const std::string& indent, std::vector<std::string>& lines) {
  for (const auto& entry : menu) {
    // A separator is reduced to its dashes, so its id, text and state cannot influence a
    // comparison.
    if (entry.separator) {
      lines.push_back(indent + "---");
      continue;
    }
    // The check state is added only for checkable entries, so an entry that gains or loses its
    // check box changes its line even when nothing else about it does.
    lines.push_back(indent + entry.id + "|" + entry.text + "|" + (entry.enabled ? "on" : "off") +
                    (entry.checkable ? (entry.checked ? "|checked" : "|unchecked") : ""));
    // Children come straight after their parent with two more spaces, so the list keeps display
    // order. For an entry without children the call adds nothing.
    outline(entry.children, indent + "  ", lines);
  }
}

// Status, mode and sign-in are left unset, so the expected lines also pin the defaults of
// TrayInputs: ready status text, polish checked, and the account entry offering a login.
TEST(TrayMenu, HasTheFullLayoutInOrder) {
  tray::TrayInputs inputs;
  inputs.polish_hotkeys = {"RightAlt"};
  inputs.translate_hotkeys = {"RightAlt+RightShift"};
  inputs.launch_at_startup = true;
  inputs.version = "1.1.0";
  std::vector<std::string> lines;
  outline(tray::build_tray_menu(inputs), "", lines);
  const std::vector<std::string> expected = {
      "status|OrvaneVelmora · 就绪|off",
      "---",
      "toggle-current|开始语音润色|on",
      "|语音功能|on",
      "  toggle-polish|语音润色\u3000RightAlt|on|checked",
      "  toggle-translate|语音翻译\u3000RightAlt+RightShift|on|unchecked",
      "---",
      "show|打开工作台|on",
      "show-history|历史记录|on",
      "show-vocabulary|常用语|on",
      "account|登录账号|on",
      "|设置|on",
      "  settings-general|通用设置|on",
      "  settings-shortcuts|快捷键设置|on",
      "  settings-permissions|权限设置|on",
      "  settings-feedback|意见反馈|on",
      "  ---",
      "  toggle-launch-at-startup|开机自动启动|on|checked",
      "  ---",
      "  permission-microphone|检查麦克风|on",
      "---",
      "version|OrvaneVelmora v1.1.0|off",
      "restart|重新启动OrvaneVelmora|on",
      "quit|退出OrvaneVelmora|on",
  };
  // Comparing the whole list catches an added, missing or moved entry as well as a changed text.
  EXPECT_EQ(lines, expected);
}

TEST(TrayMenu, FollowsStatusModeLoginAndShortcuts) {
  // Rows are filled by position, and the four flags in the middle share one type, so a swapped
  // pair compiles without a warning. Keep rows in exactly this field order.
  struct Case {
    const char* name;
    RecorderStatus status;
    AssistantMode mode;
    bool signed_in;
    std::vector<std::string> polish;
    std::vector<std::string> translate;
    const char* status_line;
    const char* toggle;
    bool toggle_enabled;
    // One flag covers both mode entries: on in the idle and ready rows, off while connecting,
    // recording or processing, so the mode cannot be switched during a session.
    bool modes_enabled;
    bool polish_checked;
    // In the ask row both marks are off, since neither entry stands for that mode.
    bool translate_checked;
    // The label joins the shortcuts with " / " after a wide space, so {"A", "B"} ends in "A / B".
    // An empty list gives a text saying that no shortcut is set.
    const char* polish_label;
    const char* translate_label;
    const char* account;
    // The listening text belongs to the connecting and recording rows; the other three show the
    // bare name.
    const char* tooltip;
  } cases[] = {
      {"idle polish", RecorderStatus::idle, AssistantMode::dictate, true, {"A"}, {"B"}, "OrvaneVelmora · 就绪",
       "开始语音润色", true, true, true, false, "语音润色\u3000A", "语音翻译\u3000B", "个人中心", "OrvaneVelmora"},
      {"connecting", RecorderStatus::connecting, AssistantMode::translate, true, {"A"}, {"B"},
       "OrvaneVelmora · 正在连接", "停止语音输入", true, false, false, true, "语音润色\u3000A", "语音翻译\u3000B",
       "个人中心", "OrvaneVelmora正在聆听"},
      {"recording", RecorderStatus::recording, AssistantMode::dictate, false, {"A"}, {"B"},
       "OrvaneVelmora · 正在聆听", "停止语音输入", true, false, true, false, "语音润色\u3000A", "语音翻译\u3000B",
       "登录账号", "OrvaneVelmora正在聆听"},
      {"processing", RecorderStatus::processing, AssistantMode::translate, false, {"A"}, {"B"},
       "OrvaneVelmora · 正在处理", "开始语音翻译", false, false, false, true, "语音润色\u3000A", "语音翻译\u3000B",
       "登录账号", "OrvaneVelmora"},
      {"ready ask, two shortcuts, none", RecorderStatus::ready, AssistantMode::ask, true, {"A", "B"}, {},
       "OrvaneVelmora · 结果已生成", "开始语音问答", true, true, false, false, "语音润色\u3000A / B",
       "语音翻译\u3000未设置快捷键", "个人中心", "OrvaneVelmora"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    tray::TrayInputs inputs;
    inputs.status = entry.status;
    inputs.mode = entry.mode;
    inputs.signed_in = entry.signed_in;
    inputs.polish_hotkeys = entry.polish;
    inputs.translate_hotkeys = entry.translate;
    // Kept in a local because the pointers from find_item below refer into it.
    const auto menu = tray::build_tray_menu(inputs);
    EXPECT_EQ(find_item(menu, "status")->text, entry.status_line);
    EXPECT_EQ(find_item(menu, "toggle-current")->text, entry.toggle);
    EXPECT_EQ(find_item(menu, "toggle-current")->enabled, entry.toggle_enabled);
    const auto* polish = find_item(menu, "toggle-polish");
    const auto* translate = find_item(menu, "toggle-translate");
    EXPECT_EQ(polish->enabled, entry.modes_enabled);
    EXPECT_EQ(translate->enabled, entry.modes_enabled);
    EXPECT_EQ(polish->checked, entry.polish_checked);
    EXPECT_EQ(translate->checked, entry.translate_checked);
    EXPECT_EQ(polish->text, entry.polish_label);
    EXPECT_EQ(translate->text, entry.translate_label);
    EXPECT_EQ(find_item(menu, "account")->text, entry.account);
    // The tooltip is computed from the status alone, so mode and sign-in have no way to change it.
    EXPECT_EQ(tray::tray_tooltip(entry.status), entry.tooltip);
  }
}

// The tray over the headless shell with every port recording its calls.
class TrayHandlers : public ::testing::Test {
 protected:
  // The callbacks capture this and read the fields when called, so a test can change a field after
  // create() and the next action sees it. The tray is built in the body, once all fields exist.
  TrayHandlers() {
    tray::TrayNeighbours neighbours;
    neighbours.recorder_status = [this] { return status; };
    neighbours.active_mode = [this] { return mode; };
    // Status, mode and sign-in stay at their defaults in this result. The tray has to fill them in
    // from the separate callbacks, which is why a changed status shows up after a refresh.
    neighbours.settings = [this]() -> Result<tray::TrayInputs> {
      if (settings_error) return make_error(ErrorCode::io_failed, *settings_error);
      tray::TrayInputs inputs;
      inputs.polish_hotkeys = {"RightAlt"};
      inputs.launch_at_startup = launch_at_startup;
      return inputs;
    };
    neighbours.signed_in = [this] { return signed_in; };
    neighbours.version = "1.1.0";
    neighbours.show_main_window = [this]() -> Result<void> {
      // Recorded before the error check, so a failing attempt still appears in the call list. The
      // page callback below does the same and shares show_error.
      calls.push_back("show_main_window");
      if (show_error) return make_error(ErrorCode::io_failed, *show_error);
      return {};
    };
    neighbours.open_main_window_page = [this](const std::string& page) -> Result<void> {
      calls.push_back("page:" + page);
      if (show_error) return make_error(ErrorCode::io_failed, *show_error);
      return {};
    };
    neighbours.toggle_dictation = [this] { calls.push_back("toggle"); };
    neighbours.toggle_mode_dictation = [this](AssistantMode m) {
      // Anything other than dictate is recorded as translate, so the list cannot tell translate
      // from ask.
      calls.push_back(m == AssistantMode::dictate ? "toggle:polish" : "toggle:translate");
    };
    neighbours.spawn_settings_task = [this](const std::string& tab) { calls.push_back("settings:" + tab); };
    // exchange returns the old value: the first claim finds false and succeeds, and later ones
    // find true and fail until the flag is cleared.
    neighbours.claim_login_prompt = [this] { return !login_prompt.exchange(true); };
    neighbours.start_login_view_task = [this] { calls.push_back("login-view"); };
    neighbours.probe_microphone = [this](std::function<void(std::optional<std::string>)> done) {
      calls.push_back("probe");
      // The result is delivered before the probe returns, so a test can look at the notices right
      // after the pick. An empty result means the microphone works.
      done(probe_error);
    };
    neighbours.emit_app_notice = [this](const std::string& text) { notices.push_back(text); };
    neighbours.restart = [this] { calls.push_back("restart"); };
    neighbours.stop_native_helper = [this] { calls.push_back("stop-helper"); };
    neighbours.app_exit = [this](int code) { calls.push_back("exit:" + std::to_string(code)); };
    neighbours.sync_autostart_registration = [this](bool on) -> Result<void> {
      calls.push_back(on ? "autostart:on" : "autostart:off");
      // On an error the call is recorded but registered keeps its old value, as with a refused
      // registration.
      if (autostart_error) return make_error(ErrorCode::io_failed, *autostart_error);
      registered = on;
      return {};
    };
    neighbours.store_launch_at_startup = [this](bool on) -> Result<tray::StoredLaunchSetting> {
      if (save_error) return make_error(ErrorCode::io_failed, *save_error);
      // Writes the same field the settings callback reads, so a saved value appears in the next
      // menu that is built. Saving adds nothing to the call list.
      launch_at_startup = on;
      return tray::StoredLaunchSetting{on, std::string("{\"launchAtStartup\":") + (on ? "true" : "false") + "}"};
    };
    neighbours.emit_all = [this](const std::string& event, const std::string& payload) {
      calls.push_back("emit:" + event + ":" + payload);
    };
    subject = std::make_unique<tray::Tray>(shell, std::move(neighbours));
  }

  // Looks at the menu the shell holds rather than a newly built one, so a change shows only if the
  // tray passed it on.
  bool checked(const std::string& id) { return find_item(shell.tray()->menu, id)->checked; }

  core_test::LogCapture log;
  shell::HeadlessShell shell;
  RecorderStatus status = RecorderStatus::idle;
  AssistantMode mode = AssistantMode::dictate;
  bool signed_in = true;
  bool launch_at_startup = false;
  bool registered = false;
  // While one of these is empty its callback succeeds; otherwise its text becomes the error
  // message, or the probe's result.
  std::optional<std::string> settings_error, show_error, autostart_error, save_error, probe_error;
  std::atomic<bool> login_prompt{false};
  std::vector<std::string> calls;
  std::vector<std::string> notices;
  // Declared last and therefore destroyed first, while the shell and the fields used by its
  // callbacks still exist.
  std::unique_ptr<tray::Tray> subject;
};

TEST_F(TrayHandlers, CreateBuildsTheIcon_AndFailsWithTheMenuOrTheShell) {
  settings_error = "the store is not open";
  auto failed = subject->create();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "the store is not open");
  EXPECT_FALSE(shell.has_tray());

  settings_error.reset();
  // Arms a single failure: the next create() succeeds without any reset, which also shows that a
  // failed attempt leaves the tray usable.
  shell.fail_next("set_tray", "no tray");
  EXPECT_FALSE(subject->create().has_value());

  ASSERT_TRUE(subject->create().has_value());
  EXPECT_EQ(shell.tray()->tooltip, "OrvaneVelmora");
  EXPECT_EQ(shell.tray()->menu, subject->build_menu().value());
}

TEST_F(TrayHandlers, RefreshReplacesMenuAndTooltip_AndKeepsTheOldMenuWhenBuildingFails) {
  subject->refresh();  // no icon yet: nothing happens
  EXPECT_FALSE(shell.has_tray());
  ASSERT_TRUE(subject->create().has_value());

  status = RecorderStatus::recording;
  subject->refresh();
  EXPECT_EQ(shell.tray()->tooltip, "OrvaneVelmora正在聆听");
  EXPECT_EQ(find_item(shell.tray()->menu, "toggle-current")->text, "停止语音输入");

  // This is a copy, so it still holds the recording menu after the refresh below.
  const auto before = shell.tray()->menu;
  status = RecorderStatus::idle;
  settings_error = "locked";
  subject->refresh();
  EXPECT_EQ(shell.tray()->menu, before);
  // The tooltip needs no settings, so it follows the status back to idle although the menu could
  // not be rebuilt.
  EXPECT_EQ(shell.tray()->tooltip, "OrvaneVelmora");
  EXPECT_TRUE(log.has("failed to build tray menu: locked"));

  settings_error.reset();
  // Both updates fail in one refresh, and both log lines are expected, so the first failure must
  // not skip the second update.
  shell.fail_next("set_tray_tooltip", "gone");
  shell.fail_next("set_tray_menu", "busy");
  subject->refresh();
  EXPECT_TRUE(log.has("failed to refresh tray menu: busy"));
  EXPECT_TRUE(log.has("failed to refresh tray tooltip: gone"));
}

TEST_F(TrayHandlers, OnlyALeftClickReleasedShowsTheMainWindow) {
  ASSERT_TRUE(subject->create().has_value());
  using shell::TrayButton;
  using shell::TrayButtonState;
  using shell::TrayIconEventKind;
  // Each of these four events differs from a released left click in one respect: still pressed,
  // other button, double click, or mere entry.
  shell.click_tray_icon({TrayIconEventKind::click, TrayButton::left, TrayButtonState::down});
  shell.click_tray_icon({TrayIconEventKind::click, TrayButton::right, TrayButtonState::up});
  shell.click_tray_icon({TrayIconEventKind::double_click, TrayButton::left, TrayButtonState::up});
  shell.click_tray_icon({TrayIconEventKind::enter, TrayButton::left, TrayButtonState::up});
  EXPECT_TRUE(calls.empty());
  show_error = "主窗口尚未创建。";
  shell.click_tray_icon({TrayIconEventKind::click, TrayButton::left, TrayButtonState::up});
  EXPECT_EQ(calls, std::vector<std::string>{"show_main_window"});
  EXPECT_TRUE(log.has("failed to show main window: 主窗口尚未创建。"));
}

TEST_F(TrayHandlers, EachMenuIdReachesItsAction) {
  ASSERT_TRUE(subject->create().has_value());
  // Signed in here, so account leads to the settings. For quit the order matters: the helper is
  // stopped before the exit. The last three ids must do nothing.
  const std::map<std::string, std::vector<std::string>> table = {
      {"toggle-current", {"toggle"}},
      {"toggle-polish", {"toggle:polish"}},
      {"toggle-translate", {"toggle:translate"}},
      {"show", {"page:home"}},
      {"show-history", {"page:history"}},
      {"show-vocabulary", {"page:vocabulary"}},
      {"account", {"settings:account"}},
      {"settings-general", {"settings:general"}},
      {"settings-shortcuts", {"settings:shortcuts"}},
      {"settings-permissions", {"settings:permissions"}},
      {"settings-feedback", {"settings:feedback"}},
      {"permission-microphone", {"probe"}},
      {"restart", {"restart"}},
      {"quit", {"stop-helper", "exit:0"}},
      {"status", {}},
      {"version", {}},
      {"unknown", {}},
  };
  for (const auto& [id, expected] : table) {
    SCOPED_TRACE(id);
    calls.clear();
    shell.pick_tray_item(id);
    EXPECT_EQ(calls, expected);
  }
  EXPECT_TRUE(notices.empty());  // a probe that succeeds shows nothing

  show_error = "busy";
  shell.pick_tray_item("show-history");
  EXPECT_TRUE(log.has("failed to show history: busy"));
  probe_error = "未检测到麦克风";
  shell.pick_tray_item("permission-microphone");
  EXPECT_EQ(notices, std::vector<std::string>{"未检测到麦克风"});
}

TEST_F(TrayHandlers, AccountWhileSignedOutShowsTheMainWindowAndStartsOneLoginView) {
  ASSERT_TRUE(subject->create().has_value());
  // No refresh follows, so the account action has to ask for the sign-in state at the moment of
  // the pick.
  signed_in = false;
  shell.pick_tray_item("account");
  EXPECT_EQ(calls, (std::vector<std::string>{"show_main_window", "login-view"}));
  calls.clear();
  // The first opening still runs: the window comes forward, no second task.
  shell.pick_tray_item("account");
  EXPECT_EQ(calls, std::vector<std::string>{"show_main_window"});
  login_prompt = false;  // the task ended
  calls.clear();
  shell.pick_tray_item("account");
  EXPECT_EQ(calls, (std::vector<std::string>{"show_main_window", "login-view"}));
}

TEST_F(TrayHandlers, LaunchAtStartupToggleRegistersSavesRefreshesAndTellsTheWindows) {
  ASSERT_TRUE(subject->create().has_value());
  auto toggled = subject->toggle_launch_at_startup();
  ASSERT_TRUE(toggled.has_value());
  EXPECT_TRUE(toggled.value());
  EXPECT_TRUE(registered);
  EXPECT_TRUE(checked("toggle-launch-at-startup"));
  // Registration comes before the broadcast, whose payload is the JSON returned by the store
  // callback.
  EXPECT_EQ(calls, (std::vector<std::string>{"autostart:on", "emit:settings:changed:{\"launchAtStartup\":true}"}));
}

TEST_F(TrayHandlers, LaunchAtStartupToggleFailures_LeaveSettingMarkAndRegistrationAgreeing) {
  ASSERT_TRUE(subject->create().has_value());

  // With registration refused, nothing may be saved, and the user is told through a notice.
  autostart_error = "access denied";
  shell.pick_tray_item("toggle-launch-at-startup");
  EXPECT_FALSE(launch_at_startup);
  EXPECT_FALSE(registered);
  EXPECT_FALSE(checked("toggle-launch-at-startup"));
  EXPECT_EQ(notices, std::vector<std::string>{"access denied"});
  EXPECT_TRUE(log.has("failed to toggle launch at startup: access denied"));

  autostart_error.reset();
  calls.clear();
  save_error = "disk full";
  shell.pick_tray_item("toggle-launch-at-startup");
  // Registration had already succeeded when saving failed, so it is undone by a second call with
  // off. The earlier autostart error is cleared first so that this undo can work.
  EXPECT_EQ(calls, (std::vector<std::string>{"autostart:on", "autostart:off"}));
  EXPECT_FALSE(registered);
  EXPECT_FALSE(launch_at_startup);
  EXPECT_FALSE(checked("toggle-launch-at-startup"));
  // The first failure's notice is still in the list, hence only the last one is compared.
  EXPECT_EQ(notices.back(), "disk full");
}

}  // namespace
