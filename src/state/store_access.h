#pragma once

// What the application core reads and changes of the opened store. The store
// module's own document type takes this slot: it implements this interface
// (an adapter over its `LocalStore`), and the core never depends on the
// document's layout. Every call runs under the AppState store lock once
// AppState exists.
//
// Reads a store cannot answer (the stand-in used while no store module is
// built) are errors, never invented values.

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace velmora::state {

struct StoredLoginFacts {
  bool logged_in = false;
  std::optional<std::string> user_id;
  std::optional<std::string> pc;
  std::optional<std::string> pci;
};

// The three settings the start-up sequence keeps for its later steps.
struct StartupSettings {
  bool launch_at_startup = true;
  bool hide_main_window_on_startup = true;
  std::string theme = "system";
};

class StoreAccess {
 public:
  virtual ~StoreAccess() = default;

  virtual StoredLoginFacts login() const = 0;
  virtual std::optional<std::string> account_session_token() const = 0;
  virtual std::optional<std::string> install_channel() const = 0;
  virtual StartupSettings startup_settings() const = 0;

  virtual Result<bool> legacy_installation() const = 0;
  virtual bool legacy_autostart_cleanup_complete() const = 0;
  virtual void set_legacy_autostart_cleanup_complete() = 0;
  virtual Result<void> save() = 0;

  // The normalised device id; nothing when the store cannot give one.
  virtual Result<std::optional<std::string>> ensure_device_id() = 0;

  // The current settings as their reply JSON (clone_dictation_settings
  // written by the settings writer).
  virtual Result<std::string> settings_json() const = 0;
};

}  // namespace velmora::state
