#pragma once

// The stored sign-in state. Only `loggedIn` is required; the nine texts are
// optional (null reads as absent) and are left out when absent. The array
// form needs all ten values. `pci`, `pc` and `tp` are secrets: in the store
// file they are held in the protected form (store/credential_form.h); in
// command replies and events they travel as plain text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/fwd.h"
#include "common/result.h"

namespace velmora::records {

struct LoginState {
  bool logged_in = false;
  std::optional<std::string> method;
  std::optional<std::string> account;
  std::optional<std::string> user_id;
  std::optional<std::string> nickname;
  std::optional<std::string> avatar;
  std::optional<std::string> pci;
  std::optional<std::string> pc;
  std::optional<std::string> tp;
  std::optional<std::string> logged_in_at;  // RFC 3339 text, never a number

  friend bool operator==(const LoginState&, const LoginState&) = default;
};
VELMORA_JSON_DECLARE(LoginState)

Result<LoginState> deserialize_login_state(std::string_view text);
// 1 to 10 for the key's member, 0 for any other key.
std::size_t login_state_field(std::string_view key);
std::string write_login_state_json(const LoginState& login);

}  // namespace velmora::records
