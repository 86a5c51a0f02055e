/*
 * Wires the credential form, hooks and log target of the running program into LoadStoreOptions and
 * returns the opened store behind the StoreAccess interface. The credential form and the data
 * protection it uses travel with the store under shared ownership.
 */
#include "store/store_opening.h"

#include "core/log.h"
#include "store/credential_form.h"
#include "store/local_store_access.h"
#include "store/store_load.h"

namespace velmora::store {
namespace {

constexpr std::string_view kTarget = "velmora_lib::store";

// The data protection must live as long as the form that seals through it.
struct CredentialsAtRest {
  // Members are destroyed in reverse order, so the form goes before the protection it refers to;
  // keep this order.
  std::shared_ptr<platform::DataProtection> protection;
  std::unique_ptr<CredentialForm> form;
};

}  // namespace

Result<std::unique_ptr<state::StoreAccess>> open_store_access(const StoreOpening& opening) {
  if (opening.data_protection == nullptr) {
    return make_error(ErrorCode::invalid_argument, "the store was opened without a data protection");
  }
  auto holder = std::make_shared<CredentialsAtRest>();
  holder->protection = opening.data_protection;
  holder->form = std::make_unique<CredentialForm>(
      *holder->protection, [](std::string_view message) { core::log_warn(kTarget, std::string(message)); });
  // Points at the form but shares ownership of the whole holder, so whoever keeps this pointer
  // keeps the protection alive too.
  std::shared_ptr<CredentialForm> credentials(holder, holder->form.get());

  LoadStoreOptions options;
  options.open_history_database = opening.open_history_database;
  if (!options.open_history_database)
    core::log_info(kTarget, "[store] no history database in this build; history stays in the store file");
  options.credentials = credentials.get();
  options.build_vendor = opening.build_vendor;
  options.mark_phase = opening.mark_phase;
  options.apply_installer_receipt = opening.apply_installer_receipt;
  // Replaces the default only when given. The two hooks below are assigned even when empty, and
  // load_store then refuses.
  if (opening.set_log_user_id) options.seams.set_log_user_id = opening.set_log_user_id;
  options.seams.count_visible_characters = opening.count_visible_characters;
  options.seams.history_time_us = opening.history_time_us;
  // open_store appends the app folder name itself, hence the parent.
  auto opened = open_store(opening.app_data.parent_path(), std::move(options));
  if (!opened.has_value()) return opened.error();
  return std::unique_ptr<state::StoreAccess>(
      std::make_unique<LocalStoreAccess>(std::move(opened).value(), std::move(credentials)));
}

}  // namespace velmora::store
