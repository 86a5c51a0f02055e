#pragma once

// The store module's filling of AppState's StoreAccess slot: the opened
// LocalStore, with the few reads and changes the core makes of it. Store
// commands reach the LocalStore itself through local_store_of().

#include <memory>

#include "state/store_access.h"
#include "store/credential_form.h"
#include "store/local_store.h"

namespace velmora::store {

class LocalStoreAccess final : public state::StoreAccess {
 public:
  // The credential form must outlive the store (the store encodes through it).
  LocalStoreAccess(LocalStore store, std::shared_ptr<CredentialForm> credentials);

  state::StoredLoginFacts login() const override;
  std::optional<std::string> account_session_token() const override;
  std::optional<std::string> install_channel() const override;
  state::StartupSettings startup_settings() const override;
  Result<bool> legacy_installation() const override;
  bool legacy_autostart_cleanup_complete() const override;
  void set_legacy_autostart_cleanup_complete() override;
  Result<void> save() override;
  Result<std::optional<std::string>> ensure_device_id() override;
  Result<std::string> settings_json() const override;

  LocalStore& local() { return store_; }
  const LocalStore& local() const { return store_; }

 private:
  std::shared_ptr<CredentialForm> credentials_;
  LocalStore store_;
};

// The LocalStore behind a StoreAccess, or null for another slot filler.
LocalStore* local_store_of(state::StoreAccess& access);

}  // namespace velmora::store
