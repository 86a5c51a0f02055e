#pragma once

// The central registered state of the program: the opened store behind its
// mutex, the two HTTP clients, the two asynchronous locks and the account
// session status.
//
// Locks (none spans two objects):
// - store mutex: taken for the whole of every store operation, file writing
//   included; with_store() is the only way in.
// - session status: a small lock of its own; the settled flag is an atomic
//   read without it.
// The dictation session part belongs to the dictation module, which adds it
// with its own mutex.

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "state/async_lock.h"
#include "state/http_client.h"
#include "state/registry.h"
#include "state/store_access.h"

namespace velmora::state {

enum class LoginSessionStatus { invalid = 0, restoring, verified, pending, signed_out };

// "restoring", "verified", "pending", "signedOut".
std::string_view login_session_status_name(LoginSessionStatus status);

inline constexpr std::chrono::milliseconds kGeneralHttpTimeout{90'000};
inline constexpr std::chrono::milliseconds kAccountHttpTimeout{5'000};

class AppState {
 public:
  static constexpr std::string_view kStateName = "velmora_lib::state::AppState";

  AppState(std::unique_ptr<StoreAccess> store, HttpClient general_http, HttpClient account_http,
           LoginSessionStatus initial_status);

  const HttpClient& general_http() const { return general_http_; }
  const HttpClient& account_http() const { return account_http_; }

  // Held by reference count, so a holder can keep it across waits in tasks.
  const std::shared_ptr<AsyncLock>& shared_async_lock() const { return shared_async_lock_; }
  AsyncLock& second_async_lock() { return second_async_lock_; }
  // The second lock under its owner's name: only the attribution report takes it.
  AsyncLock& attribution_report_lock() { return second_async_lock_; }

  template <typename F>
  auto with_store(F&& work) -> decltype(work(std::declval<StoreAccess&>())) {
    std::lock_guard lock(store_mutex_);
    return work(*store_);
  }
  template <typename F>
  auto with_store(F&& work) const -> decltype(work(std::declval<const StoreAccess&>())) {
    std::lock_guard lock(store_mutex_);
    return work(static_cast<const StoreAccess&>(*store_));
  }

  LoginSessionStatus session_status() const;
  void set_session_status(LoginSessionStatus status);
  // Records `status` unless it is recorded already, in one lock section:
  // of two reports of one new status only the first finds it new.
  bool replace_session_status(LoginSessionStatus status);
  bool session_status_settled() const { return session_status_settled_.load(); }
  void set_session_status_settled(bool settled) { session_status_settled_.store(settled); }

 private:
  HttpClient general_http_;
  HttpClient account_http_;
  std::shared_ptr<AsyncLock> shared_async_lock_ = std::make_shared<AsyncLock>();
  mutable std::mutex store_mutex_;
  std::unique_ptr<StoreAccess> store_;
  AsyncLock second_async_lock_;
  mutable std::mutex session_status_mutex_;
  LoginSessionStatus session_status_;
  std::atomic<bool> session_status_settled_{false};
};

// "restoring" when the stored login carries an identity (signed in, or a pc
// or pci that is not blank) or the store holds a session token that is not
// blank; else "signedOut". Blank: nothing but Unicode white space.
LoginSessionStatus initial_session_status(const StoredLoginFacts& login,
                                          const std::optional<std::string>& session_token);

// The registered AppState; stops the process when it is not registered yet.
inline AppState& app_state(const App& app) { return app.state<AppState>(); }

// Builds AppState from the opened store. A client that cannot be built stops
// the process ("failed to create HTTP client" / "failed to create account
// HTTP client"). Their requests give up once `cancel` is asked to stop.
std::shared_ptr<AppState> new_app_state(std::unique_ptr<StoreAccess> store, std::stop_token cancel = {});

}  // namespace velmora::state
