/*
 * Runs the start as one fixed sequence over the slots of the Services table. The opened store is
 * first used directly, for the device id, the login and the start-up settings, and is then moved
 * into the application state, where later steps find it. A fatal failure returns at once and
 * undoes nothing here. Each slot the sequence calls must be filled, because calling an empty
 * std::function throws.
 */
#include "app/setup.h"

#include "core/log.h"
#include "startup/startup.h"
#include "state/app_state.h"

namespace velmora::app {
namespace {

constexpr std::string_view kTarget = "velmora_lib";

// Changes the text only; the code is kept, so a caller can still tell failures apart. "disk full"
// behind "failed to initialize store: " reads "failed to initialize store: disk full".
Error prefixed(std::string_view prefix, const Error& error) {
  return make_error(error.code, std::string(prefix) + error.message);
}

// Step 12: the legacy product's autostart value is removed once, and the
// success is recorded so later starts skip it. Runs before AppState exists,
// so the store needs no lock yet.
void clean_up_legacy_autostart(state::StoreAccess& store, const Services& services) {
  // An unknown answer counts as no legacy installation, so nothing is removed on a guess.
  const bool legacy = store.legacy_installation().value_or(false);
  if (!legacy || store.legacy_autostart_cleanup_complete()) return;
  if (auto removed = services.remove_legacy_autostart(); !removed.has_value()) {
    core::log_warn(kTarget, "failed to clean up legacy autostart registration: " + removed.error().message);
    // Leaves without setting the mark, so the next start tries the removal again.
    return;
  }
  // Set only after the removal succeeded. If the save below fails, the start still goes on with a
  // warning.
  store.set_legacy_autostart_cleanup_complete();
  if (auto saved = store.save(); !saved.has_value()) {
    core::log_warn(kTarget, "failed to record legacy autostart cleanup: " + saved.error().message);
  }
}

}  // namespace

Result<void> setup_app(state::App& app, const Services& services) {
  startup::mark_startup_phase("setup-enter");

  if (auto installed = services.install_log_facility(app); !installed.has_value()) return installed.error();

  auto channel = services.load_channel_config(app);
  if (!channel.has_value()) return prefixed("failed to initialize channel configuration: ", channel.error());

  auto opened = services.open_store(app);
  if (!opened.has_value()) return prefixed("failed to initialize store: ", opened.error());
  std::unique_ptr<state::StoreAccess> store = std::move(opened).value();
  startup::mark_startup_phase("store-ready");

  // The store's save message is the start's error, unchanged.
  auto device_id = store->ensure_device_id();
  if (!device_id.has_value()) return device_id.error();
  // Two layers: a failed result has already ended the start above, while a missing id is no error,
  // skips the hashing and passes an empty user id on.
  const std::string user_id = device_id.value() ? services.crash_reporting_user_id(*device_id.value()) : std::string();
  services.set_error_reporting_user(user_id);

  if (auto native = services.init_sentry_native(app, user_id); native.has_value()) {
    core::log_info(kTarget, "Sentry Native/Crashpad initialized");
  } else {
    core::log_warn(kTarget, "Sentry Native/Crashpad disabled: " + native.error().message);
  }

  core::log_info(kTarget, "[channel] buildVendor=" + channel.value().build_vendor +
                        " installChannel=" + store->install_channel().value_or("direct") +
                        " updateTrack=" + channel.value().update_track);

  services.set_log_user_id(store->login().user_id);
  // A copy, taken while the store is still held here; autostart, theme and visibility use it long
  // after the store has been moved away.
  const state::StartupSettings settings = store->startup_settings();

  clean_up_legacy_autostart(*store, services);

  // The program's end cuts short whatever request is still under way.
  app.manage(state::new_app_state(std::move(store), app.runtime().stop_token()));
  // From here on the local store pointer is null, so further steps must reach the store through
  // the application state.
  services.register_account(app);
  services.run_retention_cleanup_task(app);
  services.register_notice_states(app);

  if (auto outbox = services.load_correction_outbox(app); !outbox.has_value()) {
    return prefixed("failed to initialize personalization correction outbox: ", outbox.error());
  }
  if (auto updater = services.setup_updater(app); !updater.has_value()) return updater.error();

  app.manage(std::make_shared<window_lifecycle::ManagedWindowCloseState>());
  services.register_main_window_layout_state(app);
  services.start_audio_control_thread(app);
  services.register_native_helper(app);
  services.start_native_helper_early(app);

  if (auto synced = services.sync_autostart_registration(app, settings.launch_at_startup); !synced.has_value()) {
    core::log_warn(kTarget, "failed to sync autostart preference: " + synced.error().message);
  }
  // Marked after a failed sync too: the phase tells that the step is over, not that it succeeded.
  startup::mark_startup_phase("autostart-registration-ready");

  services.apply_theme_preference(app, settings.theme);
  if (auto tray = services.create_tray(app); !tray.has_value()) return tray.error();
  startup::mark_startup_phase("tray-ready");

  if (auto windows = services.create_auxiliary_windows(app); !windows.has_value()) return windows.error();
  services.apply_window_icons(app);
  services.spawn_island_notice_task(app);

  services.ensure_native_helper_after_login(app, false);
  startup::mark_startup_phase("login-shortcuts-ready");

  services.start_foreground_target_watcher(app);
  services.prewarm_account_session(app);
  services.start_correction_outbox_recovery(app);
  services.start_sentry_daily_heartbeat(app);
  startup::mark_startup_phase("setup-complete");

  // When the answer is false, no signal is sent and set-up still succeeds. A failure to show the
  // window is only logged, since the tray already exists by now.
  if (services.resolve_startup_visibility(app, settings.hide_main_window_on_startup)) {
    if (auto shown = services.windows.signal_main_window_startup("settings-ready"); !shown.has_value()) {
      core::log_warn(kTarget, "failed to show main window after startup settings: " + shown.error().message);
    }
  }
  return {};
}

}  // namespace velmora::app
