#pragma once

// The current login, account keys and per-account profiles. Every operation
// runs on the LocalStore with the AppState store lock held by the caller.
//
// The current account's data also lives at top level while it is current
// (the document's `history`, the settings' `bookedWords`, `keepHistory` and
// `historyRetentionDays`); its profile is the copy that survives a switch.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "store/local_store.h"
#include "records/login_state.h"

namespace velmora::store {

inline constexpr std::string_view missing_history_storage_key_message = "当前账号缺少历史存储标识";

// "guest" when signed out; else "account-" and the lower-case MD5 hex of the
// trimmed identity (first present of userId, account, pci, pc, loggedInAt;
// else "authenticated").
std::string account_key(const records::LoginState& login);
bool is_account_key_text(std::string_view text);  // "guest" or "account-" + 32 hex digits, either case

// Same signed-in flag, same account key, and when signed in the same loggedInAt.
bool matches_current_login(const LocalStore& store, const records::LoginState& expected);

void activate_account_profile(LocalStore& store, const std::string& key);
void store_account_profile(LocalStore& store);

Result<std::string> history_storage_key(const LocalStore& store);
std::string audio_storage_key(const LocalStore& store);

// Replaces the current login (profile written back first, moved when the same
// sign-in got a more precise identity), makes the new account current and
// saves; a failed save restores the whole document.
Result<records::LoginState> store_login_state(LocalStore& store, const records::LoginState& next, bool clear_session_token);
Result<records::LoginState> reset_to_signed_out(LocalStore& store);
// No rollback: a value that did not save stays in memory for the next save.
Result<void> set_account_session_token(LocalStore& store, const std::optional<std::string>& token);

}  // namespace velmora::store
