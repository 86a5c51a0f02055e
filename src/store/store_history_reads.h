#pragma once

// The short history reads of the read commands, run on the store's own
// connection under the store lock (the caller holds it). The long queries
// leave the lock and read on connections of their own (history_query_scope).

#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "records/history_item.h"
#include "store/history_database_port.h"
#include "store/local_store.h"
#include "records/login_state.h"

namespace velmora::store {

// The current account's complete record with that id, or none; fails with
// "ACCOUNT_SESSION_CHANGED" before reading anything when `expected_login` is
// not the current login.
Result<std::optional<records::HistoryItem>> get_account_history_item(LocalStore& store, const std::string& id,
                                                                  const records::LoginState& expected_login);

// Whoever is current (the guest key while signed out): with the database, the
// current account's rows; without it, whether the document's list (which
// holds the current account's in-file records) has any entry.
Result<bool> current_account_has_history(LocalStore& store);

}  // namespace velmora::store
