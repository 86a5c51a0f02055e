#pragma once

// The setup's store step: credentials at rest over the user's data
// protection (which the set-up makes and hands in), the folders after the
// XDG rules, and the opened store in the StoreAccess slot.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/data_protection.h"
#include "state/store_access.h"
#include "store/acquisition_state.h"
#include "store/history_database_port.h"
#include "store/local_store.h"

namespace velmora::store {

struct StoreOpening {
  std::filesystem::path app_data;  // AppPaths::app_data; its parent stands for the roaming folder
  // Seals the credentials at rest; kept as long as the opened store.
  std::shared_ptr<platform::DataProtection> data_protection;
  HistoryDatabaseOpener open_history_database;  // none: history stays in the document
  std::optional<std::string> build_vendor;
  std::function<void(std::string_view phase)> mark_phase;
  std::function<void(const std::optional<std::string>& user_id)> set_log_user_id;
  std::function<std::uint32_t(std::string_view text)> count_visible_characters;
  std::function<std::optional<std::int64_t>(std::string_view created_at)> history_time_us;
  // Reads the installer receipt and applies it; run only when the load makes
  // a new installation's store. None: the state stays unattributed.
  std::function<void(AcquisitionState& state)> apply_installer_receipt;
};

Result<std::unique_ptr<state::StoreAccess>> open_store_access(const StoreOpening& opening);

}  // namespace velmora::store
