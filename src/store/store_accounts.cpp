/*
 * Derives account keys from a login and moves per-account data between the top level of the
 * document and the account profiles. A login change files the current top-level data under the old
 * key, sets the new login, then copies the new profile up, all inside change_and_save so that one
 * failed save undoes everything. The history and audio storage keys live in the profiles and are
 * carried along when a profile is rewritten.
 */
#include "store/store_accounts.h"

#include <openssl/evp.h>

#include <array>

#include "store/store_repair.h"

namespace velmora::store {
namespace {

// EVP_Digest reports the real length in size: 16 bytes for MD5, so 32 digits, although the buffer
// fits the largest digest.
std::string md5_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0F]);
  }
  return text;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string account_key(const records::LoginState& login) {
  if (!login.logged_in) return "guest";
  std::string_view identity = "authenticated";
  // The first field that is present wins, even when it is empty. With no user_id and an account of
  // " 42 ", the key is built from the digest of "42".
  for (const auto* field : {&login.user_id, &login.account, &login.pci, &login.pc, &login.logged_in_at}) {
    if (field->has_value()) {
      identity = **field;
      break;
    }
  }
  return "account-" + md5_hex(trim_white_space(identity));
}

bool is_account_key_text(std::string_view text) {
  if (text == "guest") return true;
  constexpr std::string_view prefix = "account-";
  if (text.size() != prefix.size() + 32 || text.substr(0, prefix.size()) != prefix) return false;
  for (char c : text.substr(prefix.size()))
    if (!is_hex_digit(c)) return false;
  return true;
}

bool matches_current_login(const LocalStore& store, const records::LoginState& expected) {
  const records::LoginState& current = store.data.login;
  if (expected.logged_in != current.logged_in) return false;
  if (account_key(expected) != account_key(current)) return false;
  if (!current.logged_in) return true;
  // The same user signing in again has the same key but another logged_in_at, and so counts as a
  // different login.
  return expected.logged_in_at == current.logged_in_at;
}

void activate_account_profile(LocalStore& store, const std::string& key) {
  // An unknown key creates an empty profile here, so a new account starts with that profile's
  // defaults, history kept and no day limit.
  AccountLocalData& profile = store.data.account_profiles[key];
  // An existing key must stay, since the account's history is filed under it; only a profile
  // without one gets a new id.
  if (store.has_history_database() && !profile.history_storage_key.has_value())
    profile.history_storage_key = store.seams.new_uuid();
  store.data.history = profile.history;
  store.data.settings.booked_words = profile.booked_words;
  if (profile.history_retention.has_value()) {
    store.data.settings.keep_history = profile.history_retention->keep_history;
    store.data.settings.history_retention_days = profile.history_retention->history_retention_days;
  } else {
    store.data.settings.keep_history = true;
    store.data.settings.history_retention_days.reset();
  }
}

// Builds the profile afresh and overwrites the old one, so both storage keys have to be looked up
// before the assignment at the end. It files under the current login's key and must therefore run
// before the login changes.
void store_account_profile(LocalStore& store) {
  AccountLocalData profile;
  profile.history = store.data.history;
  profile.booked_words = store.data.settings.booked_words;
  profile.audio_storage_key = audio_storage_key(store);
  if (store.has_history_database()) {
    auto existing = history_storage_key(store);
    profile.history_storage_key = existing.has_value() ? existing.value() : store.seams.new_uuid();
  }
  profile.history_retention =
      HistoryRetentionPolicy{store.data.settings.keep_history, store.data.settings.history_retention_days};
  store.data.account_profiles[account_key(store.data.login)] = std::move(profile);
}

Result<std::string> history_storage_key(const LocalStore& store) {
  const auto found = store.data.account_profiles.find(account_key(store.data.login));
  if (found == store.data.account_profiles.end() || !found->second.history_storage_key.has_value())
    return make_error(ErrorCode::not_found, std::string(missing_history_storage_key_message));
  return *found->second.history_storage_key;
}

std::string audio_storage_key(const LocalStore& store) {
  const std::string key = account_key(store.data.login);
  const auto found = store.data.account_profiles.find(key);
  // The stored key wins over the account key because a profile can move. After a move from key A
  // to key B it still says A, so audio filed under A is still found.
  if (found != store.data.account_profiles.end() && found->second.audio_storage_key.has_value() &&
      is_account_key_text(*found->second.audio_storage_key))
    return *found->second.audio_storage_key;
  return key;
}

Result<records::LoginState> store_login_state(LocalStore& store, const records::LoginState& next, bool clear_session_token) {
  // Long history queries compare the generation afterwards; it grows even
  // when the save below fails, since the caller saw a different login.
  if (!matches_current_login(store, next)) ++store.login_generation;
  auto changed = change_and_save(store, [&](LocalStore& s) {
    // This is a reference, so it reads as the new login once s.data.login is assigned below; both
    // keys are computed before that.
    const records::LoginState& current = s.data.login;
    const std::string old_key = account_key(current);
    const std::string new_key = account_key(next);
    store_account_profile(s);
    // The same sign-in whose identity became more precise keeps its profile.
    if (current.logged_in && next.logged_in && current.logged_in_at.has_value() && next.logged_in_at.has_value() &&
        *current.logged_in_at == *next.logged_in_at && old_key != new_key &&
        !s.data.account_profiles.contains(new_key)) {
      // The old key exists because the profile was just stored, and the check above ensures the
      // new one is free, so the insert takes effect. An example is a sign-in known by account that
      // later gains a user_id with the same logged_in_at.
      auto node = s.data.account_profiles.extract(old_key);
      node.key() = new_key;
      s.data.account_profiles.insert(std::move(node));
    }
    s.data.login = next;
    activate_account_profile(s, new_key);
    // Cleared inside the change, so a failed save brings the token back together with the login.
    if (clear_session_token) s.data.account_session_token.reset();
  });
  if (!changed.has_value()) return changed.error();
  // Runs only after a successful save, so the log keeps the old user id when the login was rolled
  // back.
  if (store.seams.set_log_user_id) store.seams.set_log_user_id(store.data.login.user_id);
  return store.data.login;
}

Result<records::LoginState> reset_to_signed_out(LocalStore& store) {
  // Already signed out with no token left: returns without rewriting the file.
  if (store.data.login == records::LoginState{} && !store.data.account_session_token.has_value()) return store.data.login;
  return store_login_state(store, records::LoginState{}, true);
}

Result<void> set_account_session_token(LocalStore& store, const std::optional<std::string>& token) {
  // A missing token and one of white space only both end as none, which clears the stored token.
  std::optional<std::string> next;
  if (token.has_value()) {
    const std::string_view trimmed = trim_white_space(*token);
    if (!trimmed.empty()) next = std::string(trimmed);
  }
  if (next == store.data.account_session_token) return {};
  store.data.account_session_token = std::move(next);
  return save_store(store);
}

}  // namespace velmora::store
