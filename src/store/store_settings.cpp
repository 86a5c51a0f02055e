/*
 * Changes settings in the open store and carries their effects to the rest of the program.
 * update_settings is the common way to disk for the retention command and for set_settings. The
 * latter validates, registers shortcuts, saves, syncs autostart and only then tells the theme,
 * helper, tray and listeners. Store access happens in short with_store calls, with the outside
 * steps between them.
 */
#include "store/store_settings.h"

#include "store/store_accounts.h"
#include "store/store_repair.h"

namespace velmora::store {

Result<records::DictationSettings> update_settings(LocalStore& store, records::DictationSettings next) {
  if (!is_kept_retention_days(next.history_retention_days))
    return make_error(ErrorCode::invalid_argument, std::string(invalid_retention_message));
  // Equal settings return without a write, so callers need not check for changes themselves.
  if (store.data.settings == next) return store.data.settings;
  auto saved = change_and_save(store, [&](LocalStore& s) {
    s.data.settings = std::move(next);
    // Part of the same change, so the account profile and the settings are saved together.
    store_account_profile(s);
  });
  if (!saved.has_value()) return saved.error();
  return store.data.settings;
}

Result<records::DictationSettings> update_history_retention(LocalStore& store, bool keep_history,
                                                   std::optional<std::uint16_t> history_retention_days,
                                                   const records::LoginState& expected_login) {
  // Refuses a choice made for one account when another has since become current.
  if (!matches_current_login(store, expected_login))
    return make_error(ErrorCode::invalid_argument, std::string(retention_login_changed_message));
  records::DictationSettings next = store.data.settings;
  next.keep_history = keep_history;
  next.history_retention_days = history_retention_days;
  return update_settings(store, std::move(next));
}

Result<records::DictationSettings> set_settings(const SetSettingsSteps& steps, const records::DictationSettings& requested) {
  if (auto valid = steps.validate_custom_endpoints(requested); !valid.has_value()) return valid.error();

  records::DictationSettings previous;
  steps.with_store([&](LocalStore& store) { previous = store.data.settings; });

  auto normalized = steps.register_mode_shortcuts(requested, previous);
  if (!normalized.has_value()) return normalized.error();
  records::DictationSettings next = std::move(normalized).value();

  std::optional<Result<records::DictationSettings>> stored;
  steps.with_store([&](LocalStore& store) {
    // Only the retention command changes the retention policy.
    next.keep_history = store.data.settings.keep_history;
    // Read from the store again instead of from `previous`, as the policy may have changed while
    // the shortcuts were being registered.
    next.history_retention_days = store.data.settings.history_retention_days;
    stored = update_settings(store, next);
  });
  if (!stored->has_value()) return stored->error();
  records::DictationSettings result = stored->value();

  if (result.launch_at_startup != previous.launch_at_startup) {
    if (auto synced = steps.sync_autostart_registration(result.launch_at_startup); !synced.has_value()) {
      // The file must not claim a registration that does not exist.
      std::optional<Result<records::DictationSettings>> restored;
      steps.with_store([&](LocalStore& store) {
        // Puts back all previous settings, not just the autostart flag, but keeps the retention
        // values now in the store. The caller still gets the autostart error, even if this save
        // fails too.
        records::DictationSettings back = previous;
        back.keep_history = store.data.settings.keep_history;
        back.history_retention_days = store.data.settings.history_retention_days;
        restored = update_settings(store, back);
      });
      if (!restored->has_value() && steps.log_warning)
        steps.log_warning("[settings] previous launch-at-startup could not be saved again: reason=" +
                          restored->error().message);
      return synced.error();
    }
  }

  steps.apply_theme_preference(result.theme);
  std::optional<Error> helper_error;
  // Two layers: only an inner result holding an error counts as a failure, while an empty outer
  // value is passed over.
  if (auto told = steps.sync_helper_bindings(); told.has_value() && !told->has_value()) helper_error = told->error();
  steps.refresh_tray_status();
  steps.emit_all("settings:changed", write_dictation_settings_json(result));
  // Reported last on purpose of order: the settings are already saved and announced, so this error
  // does not mean that the change was undone.
  if (helper_error.has_value()) {
    if (steps.log_warning) steps.log_warning("[settings] shortcut bindings not sent: reason=" + helper_error->message);
    return make_error(helper_error->code, std::string(shortcuts_not_bound_message) + "：" + helper_error->message);
  }
  return result;
}

}  // namespace velmora::store
