#pragma once

// The notification-area icon "main": its tooltip tells whether the program
// listens, a left click brings up the main window, and its menu mirrors the
// recorder status, the voice functions, the pages, the settings tabs, the
// account, launch at start-up, the microphone check, restart and quit.
//
// The menu is rebuilt from the current state whenever a caller asks
// (refresh), and always replaced whole; the tray never polls.
//
// Threads: menu and icon events arrive on the shell's main thread; refresh
// may be called from any thread. The neighbours read the session, the settings
// and the login each under its own lock, one after the other, and no lock is
// held across a shell call. Window and login work runs on the runtime, so a
// menu action never blocks the event loop.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "records/payload_enums.h"
#include "shell/shell.h"

namespace velmora::tray {

inline constexpr std::string_view kLogTarget = "velmora_lib::tray";
inline constexpr char kTrayId[] = "main";

struct TrayInputs {
  records::RecorderStatus status = records::RecorderStatus::idle;
  records::AssistantMode mode = records::AssistantMode::dictate;
  std::vector<std::string> polish_hotkeys;
  std::vector<std::string> translate_hotkeys;
  bool launch_at_startup = false;
  bool signed_in = false;
  std::string version;
};

// The menu of `inputs`, top to bottom.
std::vector<shell::TrayMenuItem> build_tray_menu(const TrayInputs& inputs);
std::string tray_tooltip(records::RecorderStatus status);

// What the store holds after a launch-at-start-up change.
struct StoredLaunchSetting {
  bool launch_at_startup = false;
  std::string settings_json;  // the settings as now stored
};

struct TrayNeighbours {
  // Under the session lock.
  std::function<records::RecorderStatus()> recorder_status;
  std::function<records::AssistantMode()> active_mode;
  // Under the store lock: the settings' shortcut lists and launchAtStartup
  // (polish_hotkeys, translate_hotkeys, launch_at_startup filled).
  std::function<Result<TrayInputs>()> settings;
  std::function<bool()> signed_in;
  std::string version;
  std::vector<std::uint8_t> icon_png;  // empty: an icon without an image

  std::function<Result<void>()> show_main_window;
  std::function<Result<void>(const std::string& page)> open_main_window_page;
  std::function<void()> toggle_dictation;
  std::function<void(records::AssistantMode mode)> toggle_mode_dictation;
  // Starts the settings window's activation task for `tab` and returns at once.
  std::function<void(const std::string& tab)> spawn_settings_task;
  // The process-wide login prompt flag: true when this caller set it.
  std::function<bool()> claim_login_prompt;
  // Starts the login view task; the task clears the flag when it ends.
  std::function<void()> start_login_view_task;
  // Runs the microphone probe off the main thread; `done` gets its error text.
  std::function<void(std::function<void(std::optional<std::string> error)> done)> probe_microphone;
  std::function<void(const std::string& text)> emit_app_notice;
  std::function<void()> restart;
  // Empty while the input helper is not registered.
  std::function<void()> stop_native_helper;
  std::function<void(int code)> app_exit;

  std::function<Result<void>(bool on)> sync_autostart_registration;
  // Under the store lock: stores launchAtStartup and saves (update_settings).
  std::function<Result<StoredLaunchSetting>(bool on)> store_launch_at_startup;
  std::function<void(const std::string& event, const std::string& payload_json)> emit_all;
};

class Tray {
 public:
  static constexpr std::string_view kStateName = "velmora_lib::tray::Tray";

  Tray(shell::Shell& shell, TrayNeighbours neighbours);

  Result<std::vector<shell::TrayMenuItem>> build_menu();
  // Builds the icon and installs the handlers; the set-up ends on its error.
  Result<void> create();
  void refresh();
  void handle_icon_event(const shell::TrayIconEvent& event);
  void handle_menu_event(const std::string& id);
  // The new launchAtStartup, or the error; a failed save puts the
  // registration back.
  Result<bool> toggle_launch_at_startup();
  void open_login_from_tray();
  void spawn_window_task(const std::string& tab);

 private:
  Result<TrayInputs> read_inputs();

  shell::Shell& shell_;
  TrayNeighbours neighbours_;
};

}  // namespace velmora::tray
