#pragma once

// What the entry and the setup sequence ask of the other modules, as function
// objects. default_services() fills every slot with the module that does the
// job; tests fill the slots they need with their own. The sequence marks each
// step F (a failure ends the start) or L (the failure is logged and the start
// goes on), so nothing is recorded as done that was not done (a legacy
// clean-up is not marked complete, crash reporting reads as disabled).
// A neighbour's state that is not registered (only in a test) is logged once
// as "not available yet" by log_not_available().

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_exit/app_exit.h"
#include "common/result.h"
#include "state/registry.h"
#include "state/store_access.h"
#include "window_lifecycle/window_lifecycle.h"

namespace velmora::app {

struct ChannelSummary {
  std::string build_vendor;
  std::string update_track;
};

struct Services {
  // Entry (facilities the shell itself does not offer).
  std::function<void(state::App&)> install_autostart_facility;  // extra launch arguments ["--autostart"]
  std::function<void(state::App&)> install_opener;

  // The setup sequence, in its order. F: a failure ends the start; L: logged.
  std::function<Result<void>(state::App&)> install_log_facility;  // F
  std::function<Result<ChannelSummary>(state::App&)> load_channel_config;  // F
  std::function<Result<std::unique_ptr<state::StoreAccess>>(state::App&)> open_store;  // F
  // The anonymous crash-reporting user id of a device id (upper-case MD5 hex).
  std::function<std::string(const std::string& device_id)> crash_reporting_user_id;
  std::function<void(const std::string& user_id)> set_error_reporting_user;
  std::function<Result<void>(state::App&, const std::string& user_id)> init_sentry_native;  // L
  std::function<void(const std::optional<std::string>& user_id)> set_log_user_id;
  std::function<Result<void>()> remove_legacy_autostart;  // L
  std::function<void(state::App&)> register_account;  // registers account::Account
  std::function<void(state::App&)> run_retention_cleanup_task;
  std::function<void(state::App&)> register_notice_states;  // IslandNoticeState, LaunchPopupState
  std::function<Result<void>(state::App&)> load_correction_outbox;  // F, registers CorrectionOutbox
  std::function<Result<void>(state::App&)> setup_updater;  // F, registers PendingUpdate
  // The island notice kept in step with the update offer (none: no offer).
  std::function<void(state::App&, const std::optional<std::string>& version)> reconcile_update_notice;
  std::function<void(state::App&)> register_main_window_layout_state;
  std::function<void(state::App&)> start_audio_control_thread;  // registers NativeAudioCapture
  std::function<void(state::App&)> register_native_helper;
  // travik begun now, heard from ensure_native_helper_after_login on.
  std::function<void(state::App&)> start_native_helper_early;
  std::function<Result<void>(state::App&, bool launch_at_startup)> sync_autostart_registration;  // L
  std::function<void(state::App&, const std::string& theme)> apply_theme_preference;
  std::function<Result<void>(state::App&)> create_tray;  // F
  std::function<Result<void>(state::App&)> create_auxiliary_windows;  // F
  std::function<void(state::App&)> apply_window_icons;
  std::function<void(state::App&)> spawn_island_notice_task;
  std::function<void(state::App&, bool sign_in_test)> ensure_native_helper_after_login;
  std::function<void(state::App&)> start_foreground_target_watcher;
  std::function<void(state::App&)> prewarm_account_session;
  std::function<void(state::App&)> start_correction_outbox_recovery;
  std::function<void(state::App&)> start_sentry_daily_heartbeat;

  // Start-up visibility: registered at entry, decided at the end of setup.
  std::function<void(state::App&, bool launched_by_autostart)> register_startup_visibility;
  std::function<bool(state::App&, bool hide_main_window_on_startup)> resolve_startup_visibility;

  // What the window handlers and the exit handshake ask of other modules.
  window_lifecycle::Neighbours windows;
  app_exit::Neighbours exit;

  // After the event loop: ends and joins, by the deadline, the threads that
  // set-up started and that use the shell or the state (the audio control
  // thread with its capture, the input helper's readers and restart, the
  // foreground tracker), and unmutes what a capture still holds muted. False
  // when one of them still runs: the program then ends without destroying
  // what it uses.
  std::function<bool(state::App&, std::chrono::steady_clock::time_point deadline)> stop_threads;
};

// Every slot filled for `app`, which must outlive the result.
Services default_services(state::App& app);

// Logs "[setup] not available yet: <service>" at INFO, once per service.
void log_not_available(std::string_view service);

}  // namespace velmora::app
