#pragma once

// The web interface's requests for the login view, and the commands that act
// on the account session as a whole: logout (signed out only after the
// account service agreed to end the session), and the three commands over
// the session restore.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/fwd.h"
#include "common/result.h"
#include "records/login_state.h"
#include "state/app_state.h"

namespace velmora::account {

struct Account;

struct LoginWindowRequest {
  std::optional<std::string> source;
  std::optional<bool> allow_when_logged_in;
  friend bool operator==(const LoginWindowRequest&, const LoginWindowRequest&) = default;
};
VELMORA_JSON_DECLARE(LoginWindowRequest)

// The web interface's command: null on success (a request refused because an
// account is signed in is one), else the view's error text.
Result<void> open_login_window(state::AppState& app, Account& account, const std::optional<LoginWindowRequest>& request);

struct LogoutResponse {
  std::int64_t code = 0;
  std::optional<std::string> msg;
  friend bool operator==(const LogoutResponse&, const LogoutResponse&) = default;
};
VELMORA_JSON_DECLARE(LogoutResponse)

Result<LogoutResponse> parse_logout_response(std::string_view body);
// Success for code 0; else the service's msg when it says anything, or the code text.
Result<void> judge_logout_response(const LogoutResponse& response);
// GET <account service>/login/acc/se/reset in the current task scope.
Result<void> request_logout_reset(Account& account);
Result<records::LoginState> logout_account(state::AppState& app, Account& account);

}  // namespace velmora::account
