/*
 * Answers two short reads for the current account: one record by id, after checking that the
 * expected login is still current, and whether there is any history, from the database rows or the
 * in-file list.
 */
#include "store/store_history_reads.h"

#include "store/store_accounts.h"
#include "store/store_history.h"

namespace velmora::store {

Result<std::optional<records::HistoryItem>> get_account_history_item(LocalStore& store, const std::string& id,
                                                                  const records::LoginState& expected_login) {
  if (!matches_current_login(store, expected_login))
    return make_error(ErrorCode::invalid_argument, std::string(account_session_changed_code));
  return find_history_item(store, id);
}

Result<bool> current_account_has_history(LocalStore& store) {
  if (!store.has_history_database()) return !store.data.history.empty();
  auto key = history_storage_key(store);
  if (!key.has_value()) return key.error();
  return store.history->has_account_rows(key.value());
}

}  // namespace velmora::store
