/*
 * Turns the recorder status, the mode, the settings and the login state into a tray menu, and
 * turns menu choices back into calls on the neighbours. A menu is made in two steps: read_inputs
 * takes a snapshot and build_tray_menu lays it out without asking anything else, so create and
 * refresh share one path. The item ids written there are matched as plain text in
 * handle_menu_event, so an id must change in both places at once. refresh does nothing until
 * create has given the shell its tray.
 */
#include "tray/tray.h"

#include <utility>

#include "core/log.h"

namespace velmora::tray {

namespace {

using core::log_warn;
using records::AssistantMode;
using records::RecorderStatus;

constexpr char kProduct[] = "OrvaneVelmora";
constexpr char kIdeographicSpace[] = "\u3000";

std::string_view status_text(RecorderStatus status) {
  switch (status) {
    case RecorderStatus::idle: return "就绪";
    case RecorderStatus::connecting: return "正在连接";
    case RecorderStatus::recording: return "正在聆听";
    case RecorderStatus::processing: return "正在处理";
    case RecorderStatus::ready: return "结果已生成";
  }
  // A value outside the enumerators reads as idle instead of running off the end of the function.
  return "就绪";
}

std::string_view mode_name(AssistantMode mode) {
  switch (mode) {
    case AssistantMode::dictate: return "语音润色";
    case AssistantMode::translate: return "语音翻译";
    case AssistantMode::ask: return "语音问答";
  }
  return "语音润色";
}

// The lists are joined in their stored order: "F8" and "F9" give "F8 / F9", and an empty list
// gives the fixed text for no shortcut.
std::string shortcut_text(const std::vector<std::string>& shortcuts) {
  if (shortcuts.empty()) return "未设置快捷键";
  std::string text;
  for (const auto& shortcut : shortcuts) {
    if (!text.empty()) text += " / ";
    text += shortcut;
  }
  return text;
}

// Connecting already counts as listening, so the menu offers to stop and the tooltip changes
// before any recording has begun; processing does not count.
bool listening(RecorderStatus status) {
  return status == RecorderStatus::connecting || status == RecorderStatus::recording;
}

shell::TrayMenuItem item(std::string id, std::string text, bool enabled = true) {
  shell::TrayMenuItem entry;
  entry.id = std::move(id);
  entry.text = std::move(text);
  entry.enabled = enabled;
  return entry;
}

shell::TrayMenuItem check_item(std::string id, std::string text, bool enabled, bool checked) {
  shell::TrayMenuItem entry = item(std::move(id), std::move(text), enabled);
  entry.checkable = true;
  entry.checked = checked;
  return entry;
}

shell::TrayMenuItem separator() {
  shell::TrayMenuItem entry;
  entry.separator = true;
  return entry;
}

shell::TrayMenuItem submenu(std::string text, std::vector<shell::TrayMenuItem> children) {
  // The empty id matches no branch of handle_menu_event, so an event from the parent entry itself
  // would do nothing.
  shell::TrayMenuItem entry = item("", std::move(text));
  entry.children = std::move(children);
  return entry;
}

}  // namespace

std::string tray_tooltip(RecorderStatus status) {
  return listening(status) ? std::string(kProduct) + "正在聆听" : std::string(kProduct);
}

std::vector<shell::TrayMenuItem> build_tray_menu(const TrayInputs& in) {
  // The two mode items are locked while connecting, recording or processing. "toggle-current" is
  // locked only while processing, because it is also the way to stop a dictation that is
  // connecting or recording.
  const bool idle_or_ready = in.status == RecorderStatus::idle || in.status == RecorderStatus::ready;
  // While recording this is the stop label; when idle in translate mode it is "开始" followed by
  // "语音翻译". In ask mode the label names that mode, but neither check item below is ticked.
  const std::string toggle_label =
      listening(in.status) ? std::string("停止语音输入") : "开始" + std::string(mode_name(in.mode));
  return {
      item("status", std::string(kProduct) + " · " + std::string(status_text(in.status)), false),
      separator(),
      item("toggle-current", toggle_label, in.status != RecorderStatus::processing),
      submenu("语音功能",
              {check_item("toggle-polish", "语音润色" + std::string(kIdeographicSpace) + shortcut_text(in.polish_hotkeys),
                          idle_or_ready, in.mode == AssistantMode::dictate),
               check_item("toggle-translate",
                          "语音翻译" + std::string(kIdeographicSpace) + shortcut_text(in.translate_hotkeys),
                          idle_or_ready, in.mode == AssistantMode::translate)}),
      separator(),
      item("show", "打开工作台"),
      item("show-history", "历史记录"),
      item("show-vocabulary", "常用语"),
      item("account", in.signed_in ? "个人中心" : "登录账号"),
      submenu("设置", {item("settings-general", "通用设置"), item("settings-shortcuts", "快捷键设置"),
                       item("settings-permissions", "权限设置"), item("settings-feedback", "意见反馈"), separator(),
                       check_item("toggle-launch-at-startup", "开机自动启动", true, in.launch_at_startup), separator(),
                       item("permission-microphone", "检查麦克风")}),
      separator(),
      item("version", std::string(kProduct) + " v" + in.version, false),
      item("restart", "重新启动" + std::string(kProduct)),
      item("quit", "退出" + std::string(kProduct)),
  };
}

// The shell is kept by reference and must outlive this object; the neighbours are moved in and
// owned.
Tray::Tray(shell::Shell& shell, TrayNeighbours neighbours) : shell_(shell), neighbours_(std::move(neighbours)) {}

Result<TrayInputs> Tray::read_inputs() {
  // Session first, then settings, then login: each lock on its own.
  const RecorderStatus status = neighbours_.recorder_status();
  const AssistantMode mode = neighbours_.active_mode();
  auto settings = neighbours_.settings();
  if (!settings.has_value()) return settings.error();
  // The settings neighbour supplies the two shortcut lists and the launch flag; the remaining
  // fields are overwritten below, whatever it put there.
  TrayInputs inputs = std::move(settings).value();
  inputs.status = status;
  inputs.mode = mode;
  inputs.signed_in = neighbours_.signed_in();
  inputs.version = neighbours_.version;
  return inputs;
}

Result<std::vector<shell::TrayMenuItem>> Tray::build_menu() {
  auto inputs = read_inputs();
  if (!inputs.has_value()) return inputs.error();
  return build_tray_menu(inputs.value());
}

// The menu is built before the handlers are installed, so a failed settings read returns with the
// shell untouched.
Result<void> Tray::create() {
  auto menu = build_menu();
  if (!menu.has_value()) return menu.error();
  // Both handlers capture this object's address, so it must neither move nor be destroyed while
  // the shell can still deliver events.
  shell_.on_tray_icon([this](const shell::TrayIconEvent& event) { handle_icon_event(event); });
  shell_.on_tray_menu([this](const std::string& id) { handle_menu_event(id); });
  shell::TrayDescription description;
  // The tooltip starts as the plain product text whatever the status is; a later refresh brings it
  // in line.
  description.tooltip = kProduct;
  description.icon_png = neighbours_.icon_png;
  description.menu = std::move(menu).value();
  return shell_.set_tray(description);
}

void Tray::refresh() {
  if (!shell_.has_tray()) return;
  // Read separately from the menu's own snapshot, so the tooltip still follows the status when the
  // menu cannot be built or set. Each failure is logged and the rest goes on.
  const RecorderStatus status = neighbours_.recorder_status();
  auto menu = build_menu();
  if (menu.has_value()) {
    if (auto set = shell_.set_tray_menu(menu.value()); !set.has_value()) {
      log_warn(kLogTarget, "failed to refresh tray menu: " + set.error().message);
    }
  } else {
    log_warn(kLogTarget, "failed to build tray menu: " + menu.error().message);
  }
  if (auto set = shell_.set_tray_tooltip(tray_tooltip(status)); !set.has_value()) {
    log_warn(kLogTarget, "failed to refresh tray tooltip: " + set.error().message);
  }
}

void Tray::handle_icon_event(const shell::TrayIconEvent& event) {
  // Acting on the release of the left button alone keeps one press and release from showing the
  // window twice.
  if (event.kind != shell::TrayIconEventKind::click || event.button != shell::TrayButton::left ||
      event.state != shell::TrayButtonState::up) {
    return;
  }
  if (auto shown = neighbours_.show_main_window(); !shown.has_value()) {
    log_warn(kLogTarget, "failed to show main window: " + shown.error().message);
  }
}

void Tray::spawn_window_task(const std::string& tab) { neighbours_.spawn_settings_task(tab); }

void Tray::handle_menu_event(const std::string& id) {
  // A page that fails to open is only logged, whereas a failed launch toggle below also sends the
  // user a notice.
  const auto open_page = [this](const char* page, const char* failure) {
    if (auto opened = neighbours_.open_main_window_page(page); !opened.has_value()) {
      log_warn(kLogTarget, std::string(failure) + opened.error().message);
    }
  };
  if (id == "toggle-current") {
    neighbours_.toggle_dictation();
  } else if (id == "toggle-polish") {
    neighbours_.toggle_mode_dictation(AssistantMode::dictate);
  } else if (id == "toggle-translate") {
    neighbours_.toggle_mode_dictation(AssistantMode::translate);
  } else if (id == "show") {
    open_page("home", "failed to show main window: ");
  } else if (id == "show-history") {
    open_page("history", "failed to show history: ");
  } else if (id == "show-vocabulary") {
    open_page("vocabulary", "failed to show vocabulary: ");
  } else if (id == "account") {
    // The login state is asked again at the click, since the menu may have been built before it
    // changed.
    if (neighbours_.signed_in()) {
      spawn_window_task("account");
    } else {
      open_login_from_tray();
    }
  } else if (id == "settings-general") {
    spawn_window_task("general");
  } else if (id == "settings-shortcuts") {
    spawn_window_task("shortcuts");
  } else if (id == "settings-permissions") {
    spawn_window_task("permissions");
  } else if (id == "settings-feedback") {
    spawn_window_task("feedback");
  } else if (id == "toggle-launch-at-startup") {
    if (auto toggled = toggle_launch_at_startup(); !toggled.has_value()) {
      log_warn(kLogTarget, "failed to toggle launch at startup: " + toggled.error().message);
      neighbours_.emit_app_notice(toggled.error().message);
    }
  } else if (id == "permission-microphone") {
    // The notice function is copied into the callback instead of capturing this object, so a probe
    // that finishes later does not depend on the tray still existing. A probe without an error
    // shows nothing.
    neighbours_.probe_microphone([notice = neighbours_.emit_app_notice](std::optional<std::string> error) {
      if (error.has_value()) notice(*error);
    });
  } else if (id == "restart") {
    neighbours_.restart();
  } else if (id == "quit") {
    // The helper is stopped before the exit call. The test is needed because calling an empty
    // std::function throws.
    if (neighbours_.stop_native_helper) neighbours_.stop_native_helper();
    neighbours_.app_exit(0);
  }
}

// The registration is changed first and the setting saved second. With the setting off, the
// registration is switched on; if the save then fails, it is switched off again and the save error
// is returned, even when that restoring fails too.
Result<bool> Tray::toggle_launch_at_startup() {
  auto settings = neighbours_.settings();
  if (!settings.has_value()) return settings.error();
  const bool previous = settings.value().launch_at_startup;
  const bool next = !previous;
  if (auto synced = neighbours_.sync_autostart_registration(next); !synced.has_value()) return synced.error();
  auto stored = neighbours_.store_launch_at_startup(next);
  if (!stored.has_value()) {
    // Setting, check mark and registration must agree: the unsaved setting
    // still says `previous`, so the registration goes back to it.
    if (auto restored = neighbours_.sync_autostart_registration(previous); !restored.has_value()) {
      log_warn(kLogTarget, "failed to restore the autostart registration: " + restored.error().message);
    }
    return stored.error();
  }
  // This must follow the save, because the rebuilt menu reads its check mark from the stored
  // settings.
  refresh();
  neighbours_.emit_all("settings:changed", stored.value().settings_json);
  return stored.value().launch_at_startup;
}

void Tray::open_login_from_tray() {
  (void)neighbours_.show_main_window();
  // Only the caller that sets the prompt flag starts the task, so choosing the item again during a
  // pending login just brings up the window. The window's own failure does not stop the login.
  if (neighbours_.claim_login_prompt()) neighbours_.start_login_view_task();
}

}  // namespace velmora::tray
