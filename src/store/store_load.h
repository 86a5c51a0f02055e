#pragma once

// Opening the store once at start-up: the current file, or a migration from
// this product's previous file or the older product's store, the history
// database's version table, the one-time repairs, and a write-back only when
// something changed.
//
// Beyond the refusals of the plain design, three states go on instead of
// stopping every start for good (each is logged with what was found):
// - a current file that does not read as a store is renamed aside (never
//   deleted; the name tells when and why) and the start goes on with a fresh
//   store; the history database is left as it is, so restoring the file
//   makes its rows reachable again;
// - a migrated (version 2) database without its settings file: a fresh store,
//   the database kept as it is (no migration runs, nothing is deleted);
// - a settings file without its database: a new empty database.
// A load that read a credential in plain text rewrites the store protected;
// when protection is refused the file stays as read and the start goes on.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "store/credential_form.h"
#include "store/history_database_port.h"
#include "store/local_store.h"

namespace velmora::store {

struct LoadStoreOptions {
  std::filesystem::path app_data;                             // "com.velmora"
  std::vector<std::filesystem::path> legacy_store_candidates;  // the older product's files, in order
  HistoryDatabaseOpener open_history_database;                // none: history stays in the document
  const CredentialForm* credentials = nullptr;                // required
  StoreSeams seams = default_store_seams();
  std::optional<std::string> build_vendor;                    // install channel of a new installation
  std::function<void(std::string_view phase)> mark_phase;
  // Applies the installer receipt to a new installation's attribution state.
  std::function<void(AcquisitionState& state)> apply_installer_receipt;
};

Result<LocalStore> load_store(LoadStoreOptions options);

// The roaming folder here is the XDG data home (AppPaths::app_data's parent).
// Creates app_data and its parents, then loads.
Result<LocalStore> open_store(const std::filesystem::path& roaming, LoadStoreOptions options);

// Under the store lock: normalises the stored id and saves when that changed
// it; the new id stays in memory when the save fails.
Result<std::string> ensure_device_id(LocalStore& store);

// "<store name>.unreadable-<UTC time>.json" beside the store file; a later
// attempt in the same second adds "-<attempt>" before ".json".
std::filesystem::path set_aside_path(const std::filesystem::path& store_path, std::int64_t now_unix_ms,
                                     int attempt = 0);

}  // namespace velmora::store
