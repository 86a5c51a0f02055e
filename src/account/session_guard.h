#pragma once

// The login generation: a counter that moves at every new login epoch (a
// sign-in or sign-out committed, a login view created, the login page asking
// to close). Work captures it when it starts and commits or reports only
// while it is unchanged, so work begun for one login never writes into or
// reports for another.
//
// Locks, in this order only: the generation lock (either side), then the
// store lock, then the native cookie store's mutex. Nothing that holds the
// store lock takes the generation lock. Write-locked commits hold the
// generation lock across the store write and its save, so no check sees half
// a commit. This generation is the account module's own; the store's field of
// that name is not used for it.

#include <cstdint>
#include <functional>
#include <vector>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "account_cookies/native_cookie_store.h"
#include "common/result.h"
#include "records/login_state.h"

namespace velmora::state {
class AppState;
}

namespace velmora::account {

inline constexpr std::string_view kSessionChangedText = "[session_changed] 登录会话已切换，请重试。";

// A committed login: the generation it opened (or the current one for the
// read-locked commits) and a copy of the stored login.
struct CommittedLogin {
  std::uint64_t generation = 0;
  records::LoginState login;
};

class SessionGuard {
 public:
  static constexpr std::string_view kStateName = "velmora_lib::account::SessionGuard";

  std::uint64_t current_generation() const;
  // The guard's text when `expected` is no longer the current generation.
  std::optional<std::string> session_changed_error(std::uint64_t expected) const;
  // Starts a new epoch: the cookie mirror is emptied with it.
  std::uint64_t advance_login_generation();
  void reset_account_cache();

  // Write-locked: refused when the generation moved; else the generation
  // advances and the mirror empties, whatever the store then does.
  Result<CommittedLogin> commit_login_state(state::AppState& app, std::uint64_t expected, records::LoginState next);
  Result<CommittedLogin> commit_login_state_with_token(state::AppState& app, std::uint64_t expected,
                                                       records::LoginState next,
                                                       std::optional<std::string> token);
  Result<CommittedLogin> commit_signed_out_state(state::AppState& app, std::uint64_t expected);
  // Read-locked: refine or clear the current login without a new epoch.
  // Refused too on a thread whose verification attempt is past its deadline.
  Result<records::LoginState> update_login_state_in_generation(state::AppState& app, std::uint64_t expected,
                                                             records::LoginState next);
  Result<records::LoginState> sign_out_in_generation(state::AppState& app, std::uint64_t expected);
  Result<void> store_session_token_in_generation(state::AppState& app, std::uint64_t expected,
                                                 std::optional<std::string> token);
  // Read-locked: runs `work` while `expected` is the current generation, so
  // a commit waits until it has returned; refused once the generation moved.
  // `work` must not take the generation lock.
  Result<void> run_in_generation(std::uint64_t expected, const std::function<Result<void>()>& work) const;

  // The mirror of the cookies account answers set; reads and updates check
  // the generation under its read lock first.
  Result<std::vector<account_cookies::CookiePair>> read_native_cookies(std::uint64_t expected,
                                                                       const account_cookies::CookieUrl& url) const;
  Result<void> record_native_cookies(std::uint64_t expected, const account_cookies::CookieUrl& response_url,
                                     const std::vector<std::string>& set_cookie_headers);
  account_cookies::NativeCookieStore& native_cookie_store() { return cookies_; }

 private:
  Result<CommittedLogin> write_locked(std::uint64_t expected, state::AppState& app,
                                      const std::function<Result<records::LoginState>(state::AppState&)>& store_action);

  mutable std::shared_mutex mutex_;
  std::uint64_t generation_ = 0;
  account_cookies::NativeCookieStore cookies_;
};

}  // namespace velmora::account
