/*
 * Connects the tray to the dictation session, the store, the account, the windows and the exit
 * through a set of callbacks, by which the tray reads state and starts actions. create_tray builds
 * that set, registers the tray with it and then has the tray build its icon. From then on
 * refresh_tray_status makes the tray follow a changed status, on the main thread. The callbacks
 * hold the App by reference, so it must outlive the tray.
 */
#include "app/tray_wiring.h"

#include <exception>
#include <memory>

#include "account/login_transitions.h"
#include "app/dictation_commands.h"
#include "app/native_helper_wiring.h"
#include "app/win32_host_wiring.h"
#include "native_helper/native_helper.h"
#include "app_exit/app_exit.h"
#include "commands/dictation_control.h"
#include "core/build_info.h"
#include "permissions/permissions.h"
#include "state/app_state.h"
#include "store/local_store_access.h"
#include "store/store_settings.h"
#include "tray/tray.h"
#include "windows/app_icon.h"
#include "windows/main_window.h"
#include "windows/settings_window.h"

namespace velmora::app {

namespace {

// Runs work on the local store inside with_store and passes its result on. Without a local store,
// work is not run and the caller gets an unavailable error. Callers must name T, since it cannot
// be deduced from a lambda.
template <typename T>
Result<T> with_local_store(state::App& app, const std::function<Result<T>(store::LocalStore&)>& work) {
  return state::app_state(app).with_store([&](state::StoreAccess& access) -> Result<T> {
    store::LocalStore* local = store::local_store_of(access);
    if (local == nullptr) return make_error(ErrorCode::unavailable, "the store is not open");
    return work(*local);
  });
}

tray::TrayNeighbours program_tray_neighbours(state::App& app, std::function<Result<void>(state::App&, bool)> autostart) {
  tray::TrayNeighbours neighbours;
  neighbours.recorder_status = [&app] {
    auto* control = dictation_control(app);
    // No dictation control reads as idle, so the tray can ask before dictation is set up.
    if (control == nullptr) return records::RecorderStatus::idle;
    return control->with_session([](const commands::DictationSession& session) { return session.status; });
  };
  neighbours.active_mode = [&app] {
    auto* control = dictation_control(app);
    if (control == nullptr) return records::AssistantMode::dictate;
    return control->with_session([](const commands::DictationSession& session) { return session.active_mode; });
  };
  neighbours.settings = [&app] {
    return with_local_store<tray::TrayInputs>(app, [](store::LocalStore& local) -> Result<tray::TrayInputs> {
      tray::TrayInputs inputs;
      inputs.polish_hotkeys = local.data.settings.polish_hotkeys;
      inputs.translate_hotkeys = local.data.settings.translate_hotkeys;
      inputs.launch_at_startup = local.data.settings.launch_at_startup;
      return inputs;
    });
  };
  neighbours.signed_in = [&app] {
    return state::app_state(app).with_store([](const state::StoreAccess& store) { return store.login().logged_in; });
  };
  neighbours.version = std::string(core::kAppVersion);
  neighbours.icon_png = windows::application_icon_png(32).value_or(std::vector<std::uint8_t>{});
  neighbours.show_main_window = [&app] { return windows::show_main_window(app, windows::call_site()); };
  neighbours.open_main_window_page = [&app](const std::string& page) { return windows::open_main_window_page(app, page); };
  neighbours.toggle_dictation = [&app] { run_tray_dictation_entry(app, "toggle-current"); };
  neighbours.toggle_mode_dictation = [&app](records::AssistantMode mode) {
    // Only translate has an entry of its own; any other mode, dictate included, toggles polish.
    run_tray_dictation_entry(app, mode == records::AssistantMode::translate ? "toggle-translate" : "toggle-polish");
  };
  neighbours.spawn_settings_task = [&app](const std::string& tab) {
    // The tab is copied into the task, since the caller's string may be gone when it runs.
    app.runtime().spawn([&app, tab] { windows::settings_window_activation_task(app, tab); });
  };
  neighbours.claim_login_prompt = [&app] {
    auto* account = app.try_state<account::Account>();
    // exchange sets the flag and returns its old value in one step, so of several callers at once
    // only one gets true. Later calls get false while the flag stays set.
    return account != nullptr && !account->login_prompt.exchange(true);
  };
  neighbours.start_login_view_task = [&app] {
    if (auto* account = app.try_state<account::Account>()) account->neighbours.open_login_view_for_trigger();
  };
  // done gets an empty optional for success or a message for failure. Missing services are
  // reported at once on the calling thread; otherwise the probe runs on the blocking pool and done
  // is called there.
  neighbours.probe_microphone = [&app](std::function<void(std::optional<std::string>)> done) {
    auto* outcome = app.try_state<permissions::PermissionsState>();
    auto* services = app.try_state<permissions::PermissionServices>();
    if (outcome == nullptr || services == nullptr) {
      done(std::string("not available in this build"));
      return;
    }
    auto microphone = with_local_store<std::string>(app, [](store::LocalStore& local) -> Result<std::string> {
      return local.data.settings.microphone_device_id;
    });
    std::optional<std::string> configured;
    // A failed settings read does not end the probe: it goes ahead with no configured device.
    if (microphone.has_value()) configured = microphone.value();
    app.runtime().spawn_blocking([outcome, services, configured, done = std::move(done)] {
      try {
        auto probed = permissions::probe_microphone_permission(*services->host, *outcome,
                                                                records::PermissionKind::microphone, configured);
        done(probed.has_value() ? std::nullopt : std::optional<std::string>(probed.error().message));
      } catch (const std::exception& failure) {
        done(std::string(failure.what()));
      }
    });
  };
  neighbours.emit_app_notice = [&app](const std::string& text) { windows::emit_app_notice(app, text); };
  neighbours.restart = [&app] { app_exit::restart_app(app); };
  neighbours.app_exit = [&app](int code) { app.shell().exit(code); };
  neighbours.sync_autostart_registration = [&app, autostart = std::move(autostart)](bool on) { return autostart(app, on); };
  neighbours.stop_native_helper = [&app] {
    // Only a registered bridge has a helper to stop.
    if (app.try_state<native_helper::NativeHelper>() == nullptr) return;
    (void)stop_foreground_application_tracker(app);
    // The tracker is stopped first; if it misses its one-second bound, the helper is stopped all
    // the same.
    stop_registered_native_helper(app);
  };
  neighbours.store_launch_at_startup = [&app](bool on) {
    return with_local_store<tray::StoredLaunchSetting>(app, [on](store::LocalStore& local) -> Result<tray::StoredLaunchSetting> {
      // The whole settings record is copied and written back with one field changed, so the others
      // keep their values. The answer is built from what update_settings returns, so the tray
      // learns what was stored.
      records::DictationSettings next = local.data.settings;
      next.launch_at_startup = on;
      auto stored = store::update_settings(local, std::move(next));
      if (!stored.has_value()) return stored.error();
      return tray::StoredLaunchSetting{stored.value().launch_at_startup,
                                       records::write_dictation_settings_json(stored.value())};
    });
  };
  neighbours.emit_all = [&app](const std::string& event, const std::string& payload) { app.shell().emit_all(event, payload); };
  return neighbours;
}

}  // namespace

Result<void> create_tray(state::App& app, std::function<Result<void>(state::App&, bool)> autostart) {
  // Registered before create() runs, so refresh_tray_status can find the tray from here on.
  auto& subject =
      app.manage(std::make_shared<tray::Tray>(app.shell(), program_tray_neighbours(app, std::move(autostart))));
  return subject.create();
}

// A dictation's status changes on the threads that carry it (its completion
// on the blocking pool, the helper's reader), which must not wait for a busy
// main thread: the tray, which lives there, follows from there.
void refresh_tray_status(state::App& app) {
  // Checked here to spare the main thread a needless task, and looked up again there because that
  // task may run later.
  if (app.try_state<tray::Tray>() == nullptr) return;
  (void)app.shell().run_on_main([&app] {
    if (auto* subject = app.try_state<tray::Tray>()) subject->refresh();
  });
}

}  // namespace velmora::app
