/*
 * Ties the stored login, its session token and the native cookies to a generation number, so that
 * work begun under one login cannot write into the next. Callers capture the number first and hand
 * it back as `expected` with each later operation. Commits hold the mutex exclusively and move the
 * number on; updates and cookie work hold it shared and leave it alone. The check and the write
 * happen under one hold of the mutex, so no commit can slip in between. The store lock is taken
 * inside the guard's mutex, in that order.
 */
#include "account/session_guard.h"

#include <chrono>
#include <mutex>

#include "account/generation_scope.h"
#include "state/app_state.h"
#include "store/local_store_access.h"
#include "store/store_accounts.h"

namespace velmora::account {
namespace {

Error session_changed() { return make_error(ErrorCode::unavailable, std::string(kSessionChangedText)); }

// A verification attempt past its deadline has been answered for already
// (its caller reported a time-out): what it still writes would contradict
// that answer.
bool past_attempt_deadline() {
  const AttemptDeadline* attempt = current_attempt_deadline();
  // No deadline on this thread means the write is not part of a timed attempt and is not limited.
  return attempt != nullptr && attempt->passed();
}

Error attempt_cut_off() { return make_error(ErrorCode::unavailable, std::string(kAttemptDeadlineText)); }

// The store action under the store lock; the local store must be the
// module's own (tests and the program both give it).
template <class F>
auto with_local_store(state::AppState& app, F&& work) -> decltype(work(std::declval<store::LocalStore&>())) {
  return app.with_store([&](state::StoreAccess& access) -> decltype(work(std::declval<store::LocalStore&>())) {
    store::LocalStore* local = store::local_store_of(access);
    if (local == nullptr) return make_error(ErrorCode::unavailable, "the login store is not available in this build");
    return work(*local);
  });
}

// An equal login skips the save only when no token is held. With a token left over, even an equal
// login goes through the store as a new one.
Result<records::LoginState> store_new_login(store::LocalStore& local, const records::LoginState& next) {
  if (local.data.login == next && !local.data.account_session_token.has_value()) return local.data.login;
  return store::store_login_state(local, next, true);
}

}  // namespace

// The number may be out of date as soon as the lock is released, which is why the writing methods
// compare it again under their own lock.
std::uint64_t SessionGuard::current_generation() const {
  std::shared_lock lock(mutex_);
  return generation_;
}

std::optional<std::string> SessionGuard::session_changed_error(std::uint64_t expected) const {
  std::shared_lock lock(mutex_);
  if (expected == generation_) return std::nullopt;
  return std::string(kSessionChangedText);
}

// Ends the current generation without touching the store: after a move from 4 to 5, work that
// captured 4 is refused.
std::uint64_t SessionGuard::advance_login_generation() {
  std::unique_lock lock(mutex_);
  ++generation_;
  reset_account_cache();
  return generation_;
}

// Takes no lock itself. The caller must already hold the mutex exclusively, and locking it again
// here would deadlock.
void SessionGuard::reset_account_cache() { cookies_.reset(); }

// Shared path of the three commits. `store_action` runs with the mutex held exclusively, so it
// must not call back into a guard method that locks.
Result<CommittedLogin> SessionGuard::write_locked(
    std::uint64_t expected, state::AppState& app,
    const std::function<Result<records::LoginState>(state::AppState&)>& store_action) {
  std::unique_lock lock(mutex_);
  if (expected != generation_) return session_changed();
  // The epoch begins whatever the store does: work begun before this commit
  // fails its next check even when the save below fails.
  ++generation_;
  reset_account_cache();
  auto stored = store_action(app);
  // On a failed save the caller gets only the error, while the generation has moved on and the
  // cookies are gone.
  if (!stored.has_value()) return stored.error();
  // Hands back the new number, so follow-up work can run under it: a commit expecting 4 answers 5.
  return CommittedLogin{generation_, std::move(stored).value()};
}

Result<CommittedLogin> SessionGuard::commit_login_state(state::AppState& app, std::uint64_t expected,
                                                        records::LoginState next) {
  return write_locked(expected, app, [&next](state::AppState& state) {
    return with_local_store(state, [&next](store::LocalStore& local) { return store_new_login(local, next); });
  });
}

Result<CommittedLogin> SessionGuard::commit_login_state_with_token(state::AppState& app, std::uint64_t expected,
                                                                   records::LoginState next,
                                                                   std::optional<std::string> token) {
  // Login and token are two separate store actions, but the exclusive hold spans both, so no other
  // guarded write lands between them.
  return write_locked(expected, app, [&](state::AppState& state) -> Result<records::LoginState> {
    auto stored = with_local_store(state, [&next](store::LocalStore& local) { return store_new_login(local, next); });
    if (!stored.has_value() || !token.has_value()) return stored;
    // The login stays stored when the token does not save.
    auto saved = with_local_store(state, [&token](store::LocalStore& local) -> Result<bool> {
      auto result = store::set_account_session_token(local, token);
      if (!result.has_value()) return result.error();
      return true;
    });
    if (!saved.has_value()) return saved.error();
    return stored;
  });
}

Result<CommittedLogin> SessionGuard::commit_signed_out_state(state::AppState& app, std::uint64_t expected) {
  return write_locked(expected, app, [](state::AppState& state) {
    return with_local_store(state, [](store::LocalStore& local) { return store::reset_to_signed_out(local); });
  });
}

// Changes the login within its generation, so other work holding the same number carries on.
Result<records::LoginState> SessionGuard::update_login_state_in_generation(state::AppState& app, std::uint64_t expected,
                                                                         records::LoginState next) {
  std::shared_lock lock(mutex_);
  if (expected != generation_) return session_changed();
  // Checked after the mutex is taken, because the wait for it may have used up the attempt's
  // remaining time.
  if (past_attempt_deadline()) return attempt_cut_off();
  return with_local_store(app, [&next](store::LocalStore& local) -> Result<records::LoginState> {
    if (local.data.login == next) return local.data.login;
    return store::store_login_state(local, next, false);
  });
}

// Signs out without a new generation or a cookie reset, unlike commit_signed_out_state.
Result<records::LoginState> SessionGuard::sign_out_in_generation(state::AppState& app, std::uint64_t expected) {
  std::shared_lock lock(mutex_);
  if (expected != generation_) return session_changed();
  if (past_attempt_deadline()) return attempt_cut_off();
  return with_local_store(app, [](store::LocalStore& local) { return store::reset_to_signed_out(local); });
}

Result<void> SessionGuard::store_session_token_in_generation(state::AppState& app, std::uint64_t expected,
                                                             std::optional<std::string> token) {
  std::shared_lock lock(mutex_);
  if (expected != generation_) return session_changed();
  if (past_attempt_deadline()) return attempt_cut_off();
  // An absent token is passed on to the store here, whereas commit_login_state_with_token skips
  // the token step for one.
  auto saved = with_local_store(app, [&token](store::LocalStore& local) -> Result<bool> {
    auto result = store::set_account_session_token(local, token);
    if (!result.has_value()) return result.error();
    return true;
  });
  if (!saved.has_value()) return saved.error();
  return {};
}

// The shared hold lasts as long as `work` does, so commits wait for it to finish. `work` must not
// commit or advance the generation itself, since that would wait on its own hold.
Result<void> SessionGuard::run_in_generation(std::uint64_t expected, const std::function<Result<void>()>& work) const {
  std::shared_lock lock(mutex_);
  if (expected != generation_) return session_changed();
  return work();
}

Result<std::vector<account_cookies::CookiePair>> SessionGuard::read_native_cookies(
    std::uint64_t expected, const account_cookies::CookieUrl& url) const {
  std::shared_lock lock(mutex_);
  if (expected != generation_) return session_changed();
  return cookies_.lookup(url);
}

Result<void> SessionGuard::record_native_cookies(std::uint64_t expected, const account_cookies::CookieUrl& response_url,
                                                 const std::vector<std::string>& set_cookie_headers) {
  std::shared_lock lock(mutex_);
  if (expected != generation_) return session_changed();
  // Wall-clock seconds since the epoch, not steady time, because cookie expiry dates are
  // wall-clock dates.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return cookies_.capture(response_url, set_cookie_headers, now);
}

}  // namespace velmora::account
