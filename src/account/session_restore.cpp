// The session restore with its start-up prewarm and its re-check after the
// speech service refused the login, the login sync task, the login view for a
// shortcut, and the session snapshots that the restore and refresh commands
// answer.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "account/account_requests.h"
#include "account/generation_scope.h"
#include "account/login_transitions.h"
#include "account/login_view.h"
#include "account/session_flows.h"
#include "account/session_guard.h"
#include "account/commands_log.h"
#include "core/log.h"
#include "core/runtime.h"

namespace velmora::account {
namespace {

using commands_log::failure;
using commands_log::info;
using commands_log::warn;

using namespace std::chrono_literals;
using Status = state::LoginSessionStatus;
using Kind = SessionRestoreResult::Kind;

constexpr std::string_view kRestoreTimeout = "登录会话恢复超时，请稍后重试。";
constexpr std::string_view kStillSyncing = "登录会话仍在同步，请稍后重试。";
constexpr std::string_view kSyncTimeout = "[login_sync_timeout] 登录同步超时，请重试。";
constexpr std::string_view kVerifyTimeout = kAttemptDeadlineText;


SessionRestoreResult confirmed(records::LoginState login) { return {Kind::confirmed, std::move(login), {}}; }
SessionRestoreResult unconfirmed(records::LoginState login) { return {Kind::unconfirmed, std::move(login), {}}; }
SessionRestoreResult failed(std::string message) { return {Kind::failed, {}, std::move(message)}; }

Status status_of(const SessionRestoreResult& result) {
  if (result.kind == Kind::unconfirmed) return Status::pending;
  return result.login.logged_in ? Status::verified : Status::signed_out;
}

std::optional<std::string> stored_token(state::AppState& app) {
  return app.with_store([](state::StoreAccess& store) { return store.account_session_token(); });
}

// The restore lock is an asynchronous permit; the flow waits for it here, or
// until the runtime stops: a flow that has not begun by then does not begin.
// A permit granted after the waiter left is dropped at once, which passes the
// lock on.
std::optional<state::AsyncLock::Permit> acquire(state::AsyncLock& lock) {
  // Shared between this waiter and the callback, because the callback may run after the waiter has
  // returned.
  struct Wait {
    std::mutex mutex;
    std::condition_variable_any granted;
    std::optional<state::AsyncLock::Permit> permit;
    bool abandoned = false;
  };
  auto wait = std::make_shared<Wait>();
  lock.acquire([wait](state::AsyncLock::Permit permit) {
    std::lock_guard guard(wait->mutex);
    if (wait->abandoned) return;
    wait->permit.emplace(std::move(permit));
    wait->granted.notify_all();
  });
  std::unique_lock guard(wait->mutex);
  // False only when a stop came with no permit. abandoned is set under the same mutex the callback
  // takes, so a permit is either handed over or dropped, not left behind in Wait.
  if (!wait->granted.wait(guard, core::current_stop_token(), [&] { return wait->permit.has_value(); })) {
    wait->abandoned = true;
    return std::nullopt;
  }
  return std::move(wait->permit);
}

std::chrono::milliseconds whole_ms(FlowClock::TimePoint::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration);
}

}  // namespace

void OnePermitSignal::notify() {
  {
    std::lock_guard lock(mutex_);
    // Several notifications before a wait leave a single permit, so a waiter learns that something
    // happened but not how often.
    permit_ = true;
  }
  wake_.notify_all();
}

// Returns at once if a permit is already there, and uses it up. False means the deadline passed or
// the runtime is stopping; the caller cannot tell which from the answer.
bool OnePermitSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!wake_.wait_until(lock, core::current_stop_token(), deadline, [this] { return permit_; })) return false;
  permit_ = false;
  return true;
}

bool OnePermitSignal::try_take() {
  std::lock_guard lock(mutex_);
  return std::exchange(permit_, false);
}

void SteadyFlowClock::sleep_for(std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any stopped;
  std::unique_lock lock(mutex);
  stopped.wait_for(lock, core::current_stop_token(), duration, [] { return false; });
}

bool SteadyFlowClock::wait_for_signal(OnePermitSignal& signal, TimePoint deadline) {
  return signal.wait_until(deadline);
}

std::optional<Result<records::LoginState>> FlowClock::run_until(const Attempt& attempt, TimePoint deadline) {
  // After the runtime's stop no attempt begins: the exit does not wait for
  // one to reach its deadline.
  if (core::current_stop_token().stop_requested()) return std::nullopt;
  AttemptDeadline bound([this] { return now(); }, deadline, steady());
  Result<records::LoginState> result = [&] {
    AttemptDeadlineScope scope(bound);
    return attempt();
  }();
  // An empty answer stands for a stop and for a failure past the deadline. A success that arrives
  // late is kept, since the attempt may already have stored its login.
  if (!result.has_value() && bound.passed()) return std::nullopt;
  return result;
}

std::string write_login_session_snapshot_json(const LoginSessionSnapshot& snapshot) {
  return R"({"login":)" + records::write_login_state_json(snapshot.login) + R"(,"sessionStatus":")" +
         std::string(state::login_session_status_name(snapshot.session_status)) + "\"}";
}

void SessionFlows::emit_status(Status status) { emit_account_session_status(app_, account_, status); }

void SessionFlows::log_stage(std::uint64_t generation, std::string_view stage, FlowClock::TimePoint start,
                             const std::optional<std::string>& error) {
  if (account_.requests) account_.requests->log_login_stage(generation, stage, start, 0, error);
}

Result<records::LoginState> SessionFlows::run_attempt(std::uint64_t generation, bool allow_sign_out, bool durable_first) {
  GenerationScope scope(generation);
  if (!account_.requests) return run_startup_account_refresh(allow_sign_out, durable_first);
  return account_.requests->run_account_verify_attempt<records::LoginState>(
      [&] { return run_startup_account_refresh(allow_sign_out, durable_first); });
}

// An empty optional means the deadline or a stop; an error inside the Result means the attempt
// itself failed. The restore gives up on the first and retries after the second.
std::optional<Result<records::LoginState>> SessionFlows::verify_attempt(std::uint64_t generation, bool allow_sign_out,
                                                                      bool durable_first,
                                                                      FlowClock::TimePoint deadline) {
  return seams_.clock->run_until(
      [this, generation, allow_sign_out, durable_first] { return run_attempt(generation, allow_sign_out, durable_first); },
      deadline);
}

// One restore runs at a time, under the shared lock. confirmed means an attempt gave an answer or
// a settled state was reused, unconfirmed that the stored login is returned without one, and
// failed carries only a message. Callers that waited for the permit can take over this run's
// result if they set reuse_settled_state.
SessionRestoreResult SessionFlows::restore_account_session_flow(bool reuse_settled_state, bool allow_final_sign_out) {
  SessionGuard& guard = *account_.guard;
  // Read before waiting for the lock: the check after the wait then catches a login that changed
  // while this call stood in line.
  const std::uint64_t expected = read_task_scoped_value(guard);
  auto permit = acquire(*app_.shared_async_lock());
  if (!permit) return failed(std::string(kRestoreTimeout));
  if (auto changed = guard.session_changed_error(expected)) return failed(*changed);
  const Status recorded = app_.session_status();
  if (reuse_settled_state && (recorded == Status::verified || recorded == Status::signed_out) &&
      app_.session_status_settled()) {
    return confirmed(get_login_state(app_));
  }
  emit_status(Status::restoring);
  const records::LoginState snapshot = get_login_state(app_);
  const bool durable = has_durable_credential(snapshot, stored_token(app_));

  // No login and no credential leaves nothing to lose, so a single attempt may take "not signed
  // in" as its answer. In the loop below that answer is retried first.
  if (!snapshot.logged_in && !durable) {
    // No deadline here beyond the request layer's own limits.
    Result<records::LoginState> result = run_attempt(expected, true, false);
    if (!result.has_value()) {
      emit_status(Status::pending);
      return failed(result.error().message);
    }
    emit_status(result.value().logged_in ? Status::verified : Status::signed_out);
    return confirmed(result.value());
  }

  FlowClock& clock = *seams_.clock;
  const auto start = clock.now();
  std::optional<std::string> last_error;
  for (int index = 0; index < kRestoreAttempts; ++index) {
    if (index > 0) clock.sleep_for(kRestorePause);
    // Only the last attempt may take a bare "not signed in" as a sign-out, and with a durable
    // credential only if the caller allows it. With three attempts, indexes 0 and 1 would pass
    // false. A rejected device check-in signs out regardless of this flag.
    const bool final_sign_out = index == kRestoreAttempts - 1 && (allow_final_sign_out || !durable);
    const auto elapsed = clock.now() - start;
    if (elapsed >= kRestoreDeadline) {
      last_error = std::string(kRestoreTimeout);
      break;
    }
    // The attempts share one budget: with 10 seconds in all and 4 spent, this one would get 6.
    auto outcome = verify_attempt(expected, final_sign_out, true, clock.now() + (kRestoreDeadline - elapsed));
    // Comes before the outcome is used, so that an answer for a replaced login does not set the
    // status.
    if (auto changed = guard.session_changed_error(expected)) return failed(*changed);
    if (!outcome) {
      last_error = std::string(kRestoreTimeout);
      warn("[account][session-restore] result=pending reason=deadline-exceeded elapsedMs=" +
           std::to_string(whole_ms(clock.now() - start).count()));
      break;
    }
    if (!outcome->has_value()) {
      info("[account][session-restore] attempt=" + std::to_string(index + 1) + "/" + std::to_string(kRestoreAttempts) +
           " result=pending error=" + core::log_value(outcome->error().message));
      last_error = outcome->error().message;
      continue;
    }
    const records::LoginState& answer = outcome->value();
    if (final_sign_out && snapshot.logged_in && !answer.logged_in) {
      warn(std::string("[account][session-restore] result=signed-out reason=") +
           (durable ? "account-service-confirmed" : "missing-durable-credential"));
    }
    emit_status(answer.logged_in ? Status::verified : Status::signed_out);
    return confirmed(answer);
  }

  const std::string message = last_error.value_or(std::string(kStillSyncing));
  const records::LoginState current = get_login_state(app_);
  const bool same_session = current.logged_in_at == snapshot.logged_in_at;
  // With no login before or after there is nothing to preserve, so the caller gets the error.
  // Otherwise the stored login is returned as unconfirmed and is not signed out.
  if (same_session && !current.logged_in && !snapshot.logged_in) {
    emit_status(Status::pending);
    return failed(message);
  }
  if (same_session && current.logged_in) {
    warn("[account][session-restore] result=preserved reason=" + core::log_value(message));
  }
  emit_status(Status::pending);
  return unconfirmed(current);
}

Status SessionFlows::prewarm_account_session() {
  info("[account][session-restore] trigger=startup-prewarm");
  const SessionRestoreResult result = restore_account_session_flow(true, false);
  if (result.kind == Kind::failed) {
    // The flow can fail before it sets a status, for instance when the wait for the lock is cut
    // short, so pending is set here.
    emit_status(Status::pending);
    warn("[account][session-restore] trigger=startup-prewarm status=pending error=" +
         core::log_value(result.message));
    return Status::pending;
  }
  const Status status = status_of(result);
  // The flow returns a reused settled state without emitting it, so the status is sent here too.
  emit_status(status);
  const char* name = status == Status::pending ? "Pending" : status == Status::verified ? "Verified" : "SignedOut";
  info(std::string("[account][session-restore] trigger=startup-prewarm status=") + name);
  return status;
}

Result<SessionRecheckOutcome> SessionFlows::invalidate_session_after_realtime_auth_failure() {
  // Reuse is off because the recorded status may still say verified after the speech service
  // refused the login; the final sign-out is on so that the account service can confirm the loss.
  const SessionRestoreResult result = restore_account_session_flow(false, true);
  if (result.kind == Kind::failed) return failure(result.message);
  if (result.kind == Kind::unconfirmed) return SessionRecheckOutcome::unconfirmed;
  if (result.login.logged_in) return SessionRecheckOutcome::still_valid;
  warn("[account][session-invalidated] reason=realtime-auth-required");
  apply_signed_out_state(app_, account_);
  account_.neighbours.emit_app_notice_text("该账号登录状态已失效，可能已在其他设备登录，请重新登录。");
  return SessionRecheckOutcome::invalidated;
}

void SessionFlows::ensure_account_task_started() {
  const std::uint64_t generation = read_task_scoped_value(*account_.guard);
  // The target and the pending flag are set before the signal, so the woken task finds the
  // request. If a task is already running, the exchange below fails and the request is left to it.
  sync_target_generation_.store(generation);
  sync_pending_.store(true, std::memory_order_release);
  sync_signal_.notify();
  bool idle = false;
  if (!sync_running_.compare_exchange_strong(idle, true)) return;
  const auto start = seams_.clock->now();
  seams_.spawn([this, generation, start] { run_login_sync(generation, start); });
}

void SessionFlows::run_login_sync(std::uint64_t generation, FlowClock::TimePoint start) {
  FlowClock& clock = *seams_.clock;
  SessionGuard& guard = *account_.guard;
  log_stage(generation, "login_sync_wakeup", start, std::nullopt);
  const auto left = [&] {
    const auto spent = clock.now() - start;
    return spent >= kSyncBudget ? FlowClock::TimePoint::duration::zero() : kSyncBudget - spent;
  };
  for (int index = 0; index < kSyncAttempts; ++index) {
    if (index == 0) {
      sync_pending_.store(false);
    } else if (!sync_pending_.exchange(false)) {
      // A wake-up without a request behind it does not end the wait.
      const auto until = clock.now() + std::min<FlowClock::TimePoint::duration>(kSyncLongestWait, left());
      // Example: the first round clears the pending flag, but the permit of that same request is
      // still in the signal, so the next wait returns at once; the exchange finds no request and
      // the wait resumes up to the same deadline. When that passes, the next attempt runs anyway.
      while (clock.wait_for_signal(sync_signal_, until) && !sync_pending_.exchange(false)) {
      }
    }
    if (guard.session_changed_error(generation)) break;
    if (!account_.neighbours.has_webview("account-login")) break;
    if (clock.now() - start >= kSyncBudget) {
      report_login_sync_failure(generation, start, std::string(kSyncTimeout));
      break;
    }
    if (index == 0) info("[account][login-sync] phase=account-refresh-start");
    const auto limit = std::min<FlowClock::TimePoint::duration>(kSyncAttemptLimit, left());
    auto outcome = verify_attempt(generation, false, false, clock.now() + limit);
    Result<records::LoginState> result = outcome ? std::move(*outcome) : Result<records::LoginState>(failure(kVerifyTimeout));
    if (guard.session_changed_error(generation)) break;
    // A message with a bracketed code in front ends the sync; others, such as the wait for a
    // durable session, are retried.
    if (!result.has_value() && result.error().message.starts_with("[")) {
      report_login_sync_failure(generation, start, result.error().message);
      break;
    }
    if (index == 0) {
      info(std::string("[account][login-sync] phase=account-refresh-complete result=") +
           (result.has_value() ? "ok" : "error"));
    }
    if (result.has_value() && result.value().logged_in) {
      emit_status(Status::verified);
      account_.neighbours.close_login_windows();
      account_.neighbours.emit_app_notice_text("账号登录成功，用户信息已同步。");
      break;
    }
    const int attempt = index + 1;
    // Logs attempts 1, 15, 30 and so on, which keeps the retries from filling the log.
    if (!result.has_value() && (attempt == 1 || attempt % 15 == 0)) {
      info("[account] waiting for server-verified login attempt=" + std::to_string(attempt) +
           " error=" + core::log_value(result.error().message));
    }
  }
  sync_running_.store(false);
  // Looked at after the running flag is cleared: a request that came earlier could not start a
  // task of its own while the flag was set, and would be lost without this second look.
  if ((sync_pending_.load() || sync_target_generation_.load() > generation) &&
      account_.neighbours.has_webview("account-login")) {
    // The rerun belongs to the login that is current now, so it is started outside this task's
    // generation.
    GenerationScope outside(std::nullopt);
    ensure_account_task_started();
  }
}

void SessionFlows::report_login_sync_failure(std::uint64_t generation, FlowClock::TimePoint start,
                                             const std::string& text) {
  // A newer login may have its own window and status by now, which this older task must not close
  // or overwrite.
  if (account_.guard->session_changed_error(generation)) return;
  log_stage(generation, "login_sync_failed", start, text);
  account_.neighbours.close_login_windows();
  emit_status(Status::pending);
  account_.neighbours.emit_all("account:login-view-status", "\"failed\"");
}

void SessionFlows::open_login_view_for_trigger() {
  // Clears the prompt flag on each way out, early returns included.
  struct ClearPrompt {
    Account& account;
    ~ClearPrompt() { account.login_prompt.store(false); }
  } clear{account_};
  auto& n = account_.neighbours;
  if (n.has_webview("account-login")) return;
  // Captured before the restore, which can take a while; if the login changes meanwhile, the
  // trigger ends without a further notice.
  const std::uint64_t generation = read_task_scoped_value(*account_.guard);
  const Status status = app_.session_status();
  if (status == Status::restoring || status == Status::pending) {
    n.emit_app_notice_text("正在确认登录状态，请稍候。");
    const SessionRestoreResult result = restore_account_session_flow(true, false);
    if (account_.guard->session_changed_error(generation)) return;
    if (result.kind != Kind::confirmed) {
      n.emit_app_notice_text("暂时无法确认登录状态，请检查网络后重试。");
      return;
    }
  }
  // Read again because the restore may have changed it. A login found here opens no view; the
  // notice asks the user to press the shortcut again.
  if (get_login_state(app_).logged_in) {
    n.emit_app_notice_text("登录已恢复，请再次使用快捷键开始语音输入或翻译。");
    return;
  }
  if (!account_.login_view) return;
  auto opened = account_.login_view->open_for_trigger();
  if (!opened.has_value()) {
    warn("[account][login-view] async creation failed: " + opened.error().message);
    n.emit_app_notice_text(opened.error().message);
  }
}

Result<records::LoginState> SessionFlows::reconcile_realtime_auth_failure() {
  auto outcome = invalidate_session_after_realtime_auth_failure();
  if (!outcome.has_value()) return outcome.error();
  // still_valid, unconfirmed and invalidated all lead here: the stored login is the answer, and
  // the outcome itself is not passed on.
  return get_login_state(app_);
}

Result<LoginSessionSnapshot> SessionFlows::snapshot_of(const SessionRestoreResult& result) {
  if (result.kind == Kind::failed) return failure(result.message);
  const Status status = status_of(result);
  emit_status(status);
  return LoginSessionSnapshot{result.login, status};
}

Result<LoginSessionSnapshot> SessionFlows::restore_account_session() {
  return snapshot_of(restore_account_session_flow(true, false));
}

Result<LoginSessionSnapshot> SessionFlows::refresh_account_info() {
  // With both flags false a settled status is not reused, so the service is asked again, and a
  // bare "not signed in" does not sign out a login that has a durable credential.
  auto snapshot = snapshot_of(restore_account_session_flow(false, false));
  if (snapshot.has_value()) ensure_native_helper_after_login(account_, snapshot.value().login.logged_in);
  return snapshot;
}

}  // namespace velmora::account
