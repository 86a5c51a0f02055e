/*
 * Turns the identities of a sign-in into hashed account keys. Both public lookups walk the same
 * ordered list: one stops at the first usable identity, the other gathers the keys of them all,
 * and the membership test builds on that set. A signed-out login yields no key in any of them.
 */
#include "hot_words/account_keys.h"

#include <array>
#include <utility>

#include "common/text.h"
#include "realtime/signing.h"

namespace velmora::hot_words {
namespace {

struct Identity {
  std::string_view kind;
  // Points into the login passed to identities(), which must outlive the list.
  const std::optional<std::string>* value;
};

std::array<Identity, 4> identities(const records::LoginState& login) {
  // The order decides which key a correction gets. The first two share a kind, so equal values
  // give one key in the set.
  return {{{"principal", &login.user_id}, {"principal", &login.account}, {"pci", &login.pci}, {"pc", &login.pc}}};
}

std::optional<std::string> key_of(const Identity& identity) {
  if (!identity.value->has_value()) return std::nullopt;
  const std::string& value = **identity.value;
  // Invalid UTF-8 counts as a missing identity, like a blank one. A value " 42 " of kind "pc" is
  // hashed as "pc:42".
  if (!text::is_valid_utf8(value)) return std::nullopt;
  const auto trimmed = text::trim_white_space(value);
  if (trimmed.empty()) return std::nullopt;
  std::string material(identity.kind);
  material += ':';
  material += trimmed;
  return "account-" + realtime::md5_hex(material);
}

}  // namespace

std::optional<std::string> correction_account_key(const records::LoginState& login) {
  if (!login.logged_in) return std::nullopt;
  for (const auto& identity : identities(login)) {
    if (auto key = key_of(identity)) return key;
  }
  return std::nullopt;
}

std::set<std::string> login_account_keys(const records::LoginState& login) {
  std::set<std::string> keys;
  if (!login.logged_in) return keys;
  for (const auto& identity : identities(login)) {
    if (auto key = key_of(identity)) keys.insert(std::move(*key));
  }
  return keys;
}

bool login_has_account_key(const records::LoginState& login, std::string_view key) {
  return login_account_keys(login).contains(std::string(key));
}

}  // namespace velmora::hot_words
