/*
 * Adapts an opened LocalStore to the StoreAccess interface. Most methods read or set a member of
 * the store's data directly, while saving and the device id go to the store functions. A change
 * made through a setter stays in memory until save() is called.
 */
#include "store/local_store_access.h"

#include "store/store_load.h"

namespace velmora::store {

// The codec pointer is taken from the member because the parameter has been moved from.
// credentials_ is declared before store_, so it is destroyed after it and the raw pointer stays
// valid for the store's whole life.
LocalStoreAccess::LocalStoreAccess(LocalStore store, std::shared_ptr<CredentialForm> credentials)
    : credentials_(std::move(credentials)), store_(std::move(store)) {
  store_.secrets = credentials_.get();
}

state::StoredLoginFacts LocalStoreAccess::login() const {
  const records::LoginState& login = store_.data.login;
  return {login.logged_in, login.user_id, login.pc, login.pci};
}

std::optional<std::string> LocalStoreAccess::account_session_token() const { return store_.data.account_session_token; }
std::optional<std::string> LocalStoreAccess::install_channel() const { return store_.data.install_channel; }

state::StartupSettings LocalStoreAccess::startup_settings() const {
  const records::DictationSettings& settings = store_.data.settings;
  return {settings.launch_at_startup, settings.hide_main_window_on_startup, settings.theme};
}

Result<bool> LocalStoreAccess::legacy_installation() const { return store_.data.legacy_installation; }
bool LocalStoreAccess::legacy_autostart_cleanup_complete() const {
  return store_.data.legacy_autostart_cleanup_complete;
}
void LocalStoreAccess::set_legacy_autostart_cleanup_complete() { store_.data.legacy_autostart_cleanup_complete = true; }
Result<void> LocalStoreAccess::save() { return save_store(store_); }

Result<std::optional<std::string>> LocalStoreAccess::ensure_device_id() {
  // The namespace is needed: a plain ensure_device_id would find this method and not the store's
  // function.
  auto id = store::ensure_device_id(store_);
  if (!id.has_value()) return id.error();
  return std::optional<std::string>(std::move(id).value());
}

Result<std::string> LocalStoreAccess::settings_json() const { return write_dictation_settings_json(store_.data.settings); }

// The result points into access itself, so it must not be kept longer than that object.
LocalStore* local_store_of(state::StoreAccess& access) {
  auto* local = dynamic_cast<LocalStoreAccess*>(&access);
  return local != nullptr ? &local->local() : nullptr;
}

}  // namespace velmora::store
