/*
 * Fills the table of function objects that set-up, the window handlers and the exit handshake
 * call, binding each slot to the module that does the work. Many slots are thin lambdas; opening
 * the store does more, since it also registers what the settings command needs from its
 * neighbours. One autostart helper, held by shared_ptr, serves several slots with a single
 * registry and a single facility. The window and exit slots capture the application by reference,
 * because their signatures carry none. Slots that capture other slots copy them, so the order in
 * which the table is filled matters.
 */
#include "app/services.h"

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "autostart/autostart.h"
#include "channel/channel.h"
#include "crash_reporting/error_reporting.h"
#include "crash_reporting/native_crash.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/log_facility.h"
#include "app/audio_services.h"
#include "app/dictation_commands.h"
#include "core/log.h"
#include "account/login_transitions.h"
#include "account/login_view.h"
#include "app/account_wiring.h"
#include "platform/uri_opener.h"
#include "app/native_helper_wiring.h"
#include "app/clipboard_insertion_wiring.h"
#include "app/win32_host_wiring.h"
#include "app/personalization_wiring.h"
#include "state/registry.h"
#include "app/update_commands.h"
#include "context/context.h"
#include "app/tray_wiring.h"
#include "app/campaign_commands.h"
#include "app/island_wiring.h"
#include "env/env.h"
#include "history_store/history_database.h"
#include "history_store/store_port.h"
#include "native_helper/commands.h"
#include "native_helper/native_helper.h"
#include "hotkeys/hotkeys.h"
#include "platform/autostart_facility.h"
#include "platform/data_protection.h"
#include "platform/dynamic_library.h"
#include "platform/known_folders.h"
#include "platform/registry.h"
#include "recordings/cleanup_task.h"
#include "sentry_daily_alive/daily_heartbeat.h"
#include "startup/startup.h"
#include "store/store_history.h"
#include "store/store_opening.h"
#include "store/store_settings.h"
#include "updates/installer_receipt_apply.h"
#include "state/app_state.h"
#include "store/local_store_access.h"
#include "windows/app_icon.h"
#include "windows/language_picker.h"
#include "windows/main_window.h"
#include "windows/window_set.h"

namespace velmora::app {
namespace {

constexpr std::string_view kTarget = "velmora_lib";

// The product name: the autostart entry's file and the Run value are named
// after it.
constexpr std::string_view kProductName = "OrvaneVelmora";
// The registry stand-in's file: the current user's Run values survive the
// process as they do in the Windows registry.
constexpr std::string_view kRegistryFileName = "registry-current-user.json";

// The registry stand-in and the autostart facility over it, made at entry and
// shared by the setup step, the settings command and the legacy clean-up.
class AutostartServices {
 public:
  // The registry is made at once and the facility only on demand, so the legacy clean-up can use
  // the registry even when no facility can be made.
  explicit AutostartServices(std::filesystem::path registry_file)
      : registry_(platform::make_user_registry(std::move(registry_file))) {}

  // Takes no lock: the pointer is set in the constructor and never replaced.
  platform::Registry& registry() { return *registry_; }

  // Makes the facility on the first call and hands out the same pointer afterwards. A failure is
  // not remembered: facility_ stays null, so the next call tries again. The object keeps
  // ownership, so the pointer is good only as long as this object lives.
  Result<platform::AutostartFacility*> facility() {
    // Held through the whole creation, so two callers cannot both build a facility and have the
    // second destroy the one already handed out.
    std::lock_guard lock(mutex_);
    if (facility_) return facility_.get();
    auto executable = platform::current_executable();
    if (!executable.has_value()) return executable.error();
    platform::AutostartRegistration registration;
    registration.app_name = std::string(kProductName);
    registration.executable = executable.value();
    registration.args = {"--autostart"};
    registration.run_key = registry_.get();
    auto made = platform::make_autostart_facility(std::move(registration), platform::process_environment());
    if (!made.has_value()) return made.error();
    facility_ = std::move(made).value();
    return facility_.get();
  }

  // Goes through facility(), so it makes the facility itself when the entry's attempt failed, and
  // returns that error if it still cannot be made. The lock is released when facility() returns;
  // the sync itself runs without it.
  Result<void> sync(bool wanted_on) {
    // The this-> is required: the new variable has the method's name and hides it from this point
    // on.
    auto facility = this->facility();
    if (!facility.has_value()) return facility.error();
    autostart::AutostartContext context;
    context.facility = facility.value();
    context.registry = registry_.get();
    context.executable_path = [] { return platform::current_executable(); };
    context.value_name = std::string(kProductName);
    context.mark_phase = [](std::string_view phase, std::string_view detail) {
      startup::mark_startup_phase(phase, detail);
    };
    return autostart::sync_autostart_registration(context, wanted_on);
  }

 private:
  // Guards facility_ only.
  std::mutex mutex_;
  std::unique_ptr<platform::Registry> registry_;
  // Declared after registry_ because members are destroyed in reverse order: the facility was
  // given a raw pointer to the registry and has to go first.
  std::unique_ptr<platform::AutostartFacility> facility_;
};

// Opens the store, then registers the functions through which the settings command reaches other
// modules. They are registered only once the opening has succeeded, so a failed start leaves none
// behind. The caller receives ownership of the opened store.
Result<std::unique_ptr<state::StoreAccess>> open_store_step(
    state::App& app, std::function<Result<void>(state::App&, bool)> autostart,
    std::function<void(state::App&, const std::string&)> theme) {
  store::StoreOpening opening;
  auto protection = platform::make_user_data_protection(platform::process_environment());
  if (!protection.has_value()) return protection.error();
  opening.data_protection = std::move(protection).value();
  opening.app_data = app.paths().app_data;
  // Read from the channel configuration in force now, so the channel step has to run before this
  // one.
  opening.build_vendor = channel::channel_config().build_vendor;
  opening.mark_phase = [](std::string_view phase) { startup::mark_startup_phase(phase); };
  opening.set_log_user_id = diagnostics::set_log_user_id;
  opening.open_history_database = history_store::make_store_history_opener();
  opening.count_visible_characters = history_store::count_visible_characters;
  opening.history_time_us = store::history_time_from_sort_time(history_store::history_sort_time_us);
  opening.apply_installer_receipt = updates::installer_receipt_step();
  auto opened = store::open_store_access(opening);
  if (!opened.has_value()) return opened.error();

  auto neighbours = std::make_shared<store::SettingsCommandNeighbours>();
  // A reference into the shared object, so filling it fills what is registered below.
  auto& steps = neighbours->steps;
  // Only the verdict matters here: the check's success value is dropped and its error is passed
  // on.
  steps.validate_custom_endpoints = [](const records::DictationSettings& next) -> Result<void> {
    auto checked = env::validate_custom_endpoints(next.test_mode_enabled, next.realtime_server_base_url,
                                                  next.realtime_websocket_url);
    if (!checked.has_value()) return checked.error();
    return {};
  };
  steps.register_mode_shortcuts = [](const records::DictationSettings& next, const records::DictationSettings& previous) {
    return hotkeys::register_mode_shortcuts(next, previous);
  };
  // The function object is captured by copy because the parameter ends with this call while the
  // step is kept for later settings changes; the application is captured by reference.
  steps.sync_autostart_registration = [&app, autostart](bool on) { return autostart(app, on); };
  steps.apply_theme_preference = [&app, theme](const std::string& value) { theme(app, value); };
  steps.sync_helper_bindings = [&app] { return sync_registered_helper_bindings(app); };
  steps.refresh_tray_status = [&app] { refresh_tray_status(app); };
  steps.log_warning = [](std::string_view message) { core::log_warn("velmora_lib::store", std::string(message)); };
  app.manage(std::move(neighbours));
  return opened;
}

// The windows' neighbours that set-up knows: the application icon and the
// store's record of the one-time recorder tip.
void register_window_states(state::App& app) {
  app.manage(std::make_shared<windows::MainWindowLayoutState>());
  app.manage(std::make_shared<windows::MainPageReadiness>());
  app.manage(std::make_shared<windows::MainNotices>(
      [&app](const std::string& text) { register_dictation_control(app).emit_app_notice(text); },
      [&app] { register_dictation_control(app).release_held_app_notices(); }));
  auto neighbours = std::make_shared<windows::WindowNeighbours>();
  neighbours->clear_island_notice = [&app] { clear_island_notice(app); };
  // Uses the lookup that can return null, unlike the notices above: without a dictation control
  // there is nothing to forget.
  neighbours->forget_page_ready = [&app](const std::string& label) {
    if (auto* control = dictation_control(app)) control->forget_page_ready(label);
  };
  // Best effort: without a registered helper nothing happens, and a failed sync is dropped because
  // this function returns nothing.
  neighbours->sync_recorder_active = [&app] {
    if (auto* helper = app.try_state<native_helper::NativeHelper>()) (void)native_helper::sync_recorder_active(*helper);
  };
  neighbours->install_language_picker_focus_hook = [&app] {
    return windows::install_language_picker_focus_hook(app.shell());
  };
  // An icon that cannot be had becomes an empty byte vector, so it never fails the registration;
  // the same holds for the small one.
  neighbours->big_icon_png = windows::application_icon_png(32).value_or(std::vector<std::uint8_t>{});
  neighbours->small_icon_png = windows::application_icon_png(16).value_or(std::vector<std::uint8_t>{});
  // Answers true to the caller that may show the tip. The flag is tested and set within one
  // with_store call: the first claim finds it false, sets it, saves and returns true; the next
  // finds it true and returns false without saving.
  neighbours->claim_shortcut_tip = [&app]() -> Result<bool> {
    return state::app_state(app).with_store([](state::StoreAccess& access) -> Result<bool> {
      store::LocalStore* local = store::local_store_of(access);
      // An error rather than false, so the caller can tell "already shown" from "cannot be known".
      if (local == nullptr) return make_error(ErrorCode::unavailable, "the store is not open");
      if (local->data.recorder_shortcut_tip_shown) return false;
      local->data.recorder_shortcut_tip_shown = true;
      if (auto saved = store::save_store(*local); !saved.has_value()) return saved.error();
      return true;
    });
  };
  app.manage(std::move(neighbours));
}

// The desktop's handler for an address, judged on
// ShellExecute's scale: above 32 is success. It may be called on the main
// thread (a campaign link), so it never waits for the handler.
shell::Opener desktop_opener() {
  return [](const std::string& url) -> Result<void> {
    const long value = platform::make_uri_opener()->open(url);
    // The boundary itself is a failure: 33 returns success, while 32 gives an io_failed error
    // ending in "(code 32)".
    if (value > 32) return {};
    return make_error(ErrorCode::io_failed, "no program could open the address (code " + std::to_string(value) + ")");
  };
}

}  // namespace

void log_not_available(std::string_view service) {
  // Function statics, so "once" holds for the whole process and across callers.
  static std::mutex mutex;
  static std::set<std::string, std::less<>> logged;
  {
    std::lock_guard lock(mutex);
    // emplace reports false for a name that is already in the set, so a repeated service returns
    // here. The block ends before the log call, so logging does not run under the mutex.
    if (!logged.emplace(service).second) return;
  }
  core::log_info(kTarget, "[setup] not available yet: " + std::string(service));
}

// Captures copy a slot as it is at that moment. A slot filled later than the lambda that captures
// it would be copied empty and would throw std::bad_function_call when called, so keep the
// autostart, theme and update-notice slots above their users.
Services default_services(state::App& app) {
  Services services;
  // The application's data path is read here, while the table is built, and not when a slot runs,
  // so the paths must already be set. The lambdas that capture the pointer share ownership and
  // keep the helper alive.
  auto autostart_services = std::make_shared<AutostartServices>(app.paths().app_data / kRegistryFileName);
  // A failure is only logged; the later sync asks for the facility again and reports its own
  // error.
  services.install_autostart_facility = [autostart_services](state::App&) {
    if (auto installed = autostart_services->facility(); !installed.has_value()) {
      core::log_warn(kTarget, "the autostart facility is not available: " + installed.error().message);
    }
  };
  services.install_opener = [](state::App& app) { app.shell().install_opener(desktop_opener()); };

  services.install_log_facility = [](state::App& app) {
    diagnostics::LogFacilityOptions options;
    options.directory = app.paths().app_log;
    return diagnostics::install_log_facility(options);
  };
  // Loads first, then copies the configuration now in force. The summary carries just the two
  // fields that set-up logs.
  services.load_channel_config = [](state::App& app) -> Result<ChannelSummary> {
    if (auto loaded = channel::load_channel_config(app.paths().resource); !loaded.has_value()) return loaded.error();
    const channel::ChannelConfig config = channel::channel_config();
    return ChannelSummary{config.build_vendor, config.update_track};
  };
  services.crash_reporting_user_id = [](const std::string& device_id) {
    return crash_reporting::md5_hex_upper(device_id);
  };
  services.set_error_reporting_user = [](const std::string& user_id) {
    crash_reporting::set_error_reporting_user(user_id);
  };
  services.init_sentry_native = [](state::App& app, const std::string& user_id) -> Result<void> {
    // A repeated call finds the registered object and succeeds without starting the SDK a second
    // time.
    if (app.try_state<crash_reporting::NativeCrashReporting>() != nullptr) return {};
    crash_reporting::SdkLocations locations;
    locations.resource_dir = app.paths().resource;
    // Not fatal: without the executable's path that location is left at its default and the
    // resource folder is still given.
    if (auto executable = platform::current_executable(); executable.has_value()) {
      locations.executable_dir = executable.value().parent_path();
    }
    locations.cache_dir = app.paths().app_cache;
    // Checked before the loader is used. The error ends up as set-up's warning that native crash
    // reporting is disabled, and the start goes on.
    if (!crash_reporting::sdk_folder_present(locations)) {
      return make_error(ErrorCode::not_found, std::string(crash_reporting::no_sdk_message));
    }
    auto started = crash_reporting::init_sentry_native(locations, user_id, platform::system_library_loader());
    if (!started.has_value()) return started.error();
    // Lives for the rest of the process; the helper's start looks it up.
    app.manage(std::make_shared<crash_reporting::NativeCrashReporting>(std::move(started).value()));
    return {};
  };
  services.set_log_user_id = diagnostics::set_log_user_id;
  // Uses the registry directly, so it does not depend on the facility having been made.
  services.remove_legacy_autostart = [autostart_services]() -> Result<void> {
    return autostart::remove_legacy_autostart(autostart_services->registry());
  };
  services.run_retention_cleanup_task = [](state::App& app) { recordings::run_history_cleanup_task(app); };
  services.register_notice_states = [](state::App& app) {
    register_island_notices(app);
    register_launch_popup(app);
  };
  services.load_correction_outbox = load_app_correction_outbox;
  services.reconcile_update_notice = [](state::App& app, const std::optional<std::string>& version) {
    reconcile_update_notice(app, version);
  };
  services.register_main_window_layout_state = register_window_states;
  services.start_audio_control_thread = [](state::App& app) { start_native_audio(app); };
  services.register_native_helper = register_native_helper_state;
  services.start_native_helper_early = start_native_helper_early;
  services.sync_autostart_registration = [autostart_services](state::App&, bool on) -> Result<void> {
    return autostart_services->sync(on);
  };
  services.apply_theme_preference = windows::apply_theme_preference;
  // Takes a copy of the slot and not a reference to the table, which is a local that is returned
  // from here.
  services.create_tray = [autostart = services.sync_autostart_registration](state::App& app) {
    return create_tray(app, autostart);
  };
  services.apply_window_icons = windows::apply_window_icons;
  services.spawn_island_notice_task = [](state::App& app) { spawn_island_notice_task(app); };
  // The inner lambda captures a parameter that is itself a reference, so it refers to the
  // application and stays valid after this slot has returned.
  services.register_account = [](state::App& app) {
    register_account_state(app, [&app] { return windows::show_main_window(app, core::code_location()); });
  };
  services.ensure_native_helper_after_login = ensure_native_helper_at_startup;
  services.start_foreground_target_watcher = start_foreground_application_tracker;
  services.prewarm_account_session = prewarm_registered_account_session;
  services.start_correction_outbox_recovery = start_app_correction_outbox_recovery;
  services.start_sentry_daily_heartbeat = [](state::App& app) { sentry_daily_alive::start_sentry_daily_heartbeat(app); };

  services.register_startup_visibility = [](state::App& app, bool launched_by_autostart) {
    app.manage(std::make_shared<autostart::StartupVisibility>(launched_by_autostart));
  };
  // Reads the state that register_startup_visibility puts into the application, so that slot must
  // have run first.
  services.resolve_startup_visibility = [](state::App& app, bool hide_on_startup) {
    return autostart::resolve_startup_visibility(app.state<autostart::StartupVisibility>(), hide_on_startup);
  };

  services.create_auxiliary_windows = windows::create_auxiliary_windows;
  services.windows.release_capture_on_blur = [&app](const std::string& label, const std::string& reason) {
    if (auto* control = dictation_control(app)) control->release_capture_on_blur(label, reason);
  };
  services.windows.hide_language_picker = [&app] { return windows::hide_language_picker(app.shell()); };
  // No account, or an account without a login view, counts as success: there is nothing to resize.
  services.windows.resize_embedded_login_view = [&app]() -> Result<void> {
    auto* account = app.try_state<account::Account>();
    if (account == nullptr || !account->login_view) return {};
    return account->login_view->resize_embedded_login_view();
  };
  services.windows.apply_main_window_layout = [&app](bool active) {
    return windows::apply_main_window_layout(app, active);
  };
  services.windows.show_main_window = [&app](const std::string& location) {
    return windows::show_main_window(app, location);
  };
  services.windows.signal_main_window_startup = [&app](const std::string& signal) {
    return windows::signal_main_window_startup(app, signal);
  };
  services.windows.page_renewed = [&app](const std::string& label) { windows::page_renewed(app, label); };

  // The wait for the audio host is ended before the captures are told to stop. The callback is
  // handed on to the captures' stop and is not called here.
  services.exit.stop_all_native_captures = [&app](std::function<void()> stopped) {
    stop_waiting_for_audio_host(app);
    stop_native_audio_captures(app, std::move(stopped));
  };
  // The tracker's answer is dropped here; stop_threads asks again with a deadline and does use it.
  services.exit.stop_native_helper = [&app] {
    (void)stop_foreground_application_tracker(app);
    stop_registered_native_helper(app);
  };
  services.exit.stop_correction_outbox = [&app] { stop_app_correction_outbox(app); };
  services.stop_threads = [](state::App& app, std::chrono::steady_clock::time_point deadline) {
    // The deadline is a fixed point in time shared by the three shutdowns, so whatever the tracker
    // uses up is lost to the audio and the helper.
    const bool tracker = stop_foreground_application_tracker(app, deadline);
    // A worker started ahead of an insertion the exit cut short.
    close_prepared_clipboard_worker(app);
    // The user's playback first: it is unmuted whatever else holds the end up.
    const bool audio = shut_down_native_audio(app, deadline);
    const bool helper = shut_down_registered_native_helper(app, deadline);
    // Combined only after each shutdown has run. With the calls written inside the &&, a tracker
    // that is still running would skip the other two; as it stands, false, true, true gives false,
    // yet the audio and the helper have been shut down.
    return tracker && audio && helper;
  };

  services.setup_updater = [reconcile = services.reconcile_update_notice](state::App& app) {
    return setup_updater(app, context::updater_settings().public_key, reconcile);
  };

  // Last, so that the settings command reaches the slots filled above.
  services.open_store = [autostart = services.sync_autostart_registration,
                         theme = services.apply_theme_preference](state::App& app) {
    return open_store_step(app, autostart, theme);
  };

  return services;
}

}  // namespace velmora::app
