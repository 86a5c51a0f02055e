#pragma once

// The account keys that tie a correction, and every dictionary request, to
// the account that made it: "account-" and the lower-case MD5 hex of
// "<kind>:<trimmed identity>", kind "principal" (userId or account), "pci"
// or "pc". One sign-in may be known under up to four keys; a job is sent
// while any of them is the signed-in one.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "records/login_state.h"

namespace velmora::hot_words {

// The first non-blank of userId, account, pci, pc; none when signed out.
std::optional<std::string> correction_account_key(const records::LoginState& login);
std::set<std::string> login_account_keys(const records::LoginState& login);
bool login_has_account_key(const records::LoginState& login, std::string_view key);

}  // namespace velmora::hot_words
