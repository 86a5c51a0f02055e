/*
 * Holds the program's shared state and builds it from an opened store. new_app_state derives the
 * first session status from what the store remembers, makes the two HTTP clients and hands all of
 * it to AppState. Later reads and changes of the status go through its own mutex, apart from the
 * store's.
 */
#include "state/app_state.h"

#include <utility>

#include "common/text.h"
#include "core/log.h"
#include "state/service_overrides.h"

namespace velmora::state {
namespace {

// Blank is White_Space only (U+3000 included: these texts come from login
// pages); bytes that are not UTF-8 count as visible.
bool present_and_not_blank(const std::optional<std::string>& text) {
  return text && (!text::is_valid_utf8(*text) || !text::is_blank(*text));
}

}  // namespace

std::string_view login_session_status_name(LoginSessionStatus status) {
  switch (status) {
    case LoginSessionStatus::restoring: return "restoring";
    case LoginSessionStatus::verified: return "verified";
    case LoginSessionStatus::pending: return "pending";
    case LoginSessionStatus::signed_out: return "signedOut";
    // Leaves the switch and shares the name of signed_out, so callers get no separate word for it.
    case LoginSessionStatus::invalid: break;
  }
  return "signedOut";
}

AppState::AppState(std::unique_ptr<StoreAccess> store, HttpClient general_http, HttpClient account_http,
                   LoginSessionStatus initial_status)
    : general_http_(std::move(general_http)),
      account_http_(std::move(account_http)),
      store_(std::move(store)),
      session_status_(initial_status) {}

LoginSessionStatus AppState::session_status() const {
  std::lock_guard lock(session_status_mutex_);
  return session_status_;
}

void AppState::set_session_status(LoginSessionStatus status) {
  std::lock_guard lock(session_status_mutex_);
  session_status_ = status;
}

bool AppState::replace_session_status(LoginSessionStatus status) {
  std::lock_guard lock(session_status_mutex_);
  // exchange hands back the old value: going from verified to pending gives true, a second pending
  // gives false.
  return std::exchange(session_status_, status) != status;
}

LoginSessionStatus initial_session_status(const StoredLoginFacts& login,
                                          const std::optional<std::string>& session_token) {
  // One sign of an earlier login is enough; restoring means it is remembered, not yet confirmed.
  const bool carries_identity = login.logged_in || present_and_not_blank(login.pc) || present_and_not_blank(login.pci);
  if (carries_identity || present_and_not_blank(session_token)) return LoginSessionStatus::restoring;
  return LoginSessionStatus::signed_out;
}

std::shared_ptr<AppState> new_app_state(std::unique_ptr<StoreAccess> store, std::stop_token cancel) {
  // Read now, because the store is moved into AppState below.
  const LoginSessionStatus status = initial_session_status(store->login(), store->account_session_token());
  // The services a test build is pointed at are reached through this client, so only it takes the override.
  auto general = HttpClient::create(kGeneralHttpTimeout, {{}, trusted_ca_file_override(), cancel});
  if (!general.has_value()) core::stop_process("failed to create HTTP client");
  // Its limit is 5 seconds against the general client's 90, and both give up on the same stop
  // token.
  auto account = HttpClient::create(kAccountHttpTimeout, {{}, std::nullopt, cancel});
  if (!account.has_value()) core::stop_process("failed to create account HTTP client");
  return std::make_shared<AppState>(std::move(store), std::move(general).value(), std::move(account).value(), status);
}

}  // namespace velmora::state
