#pragma once

// Keeping the stored sign-in true with the account service:
// - the start-up account refresh: one attempt to bring the stored login into
//   line with the service (three ways of turning what the desktop holds into
//   a durable session token), signing in, signing out or leaving it pending;
// - the nickname and avatar task a signed-in refresh starts;
// - the session restore: up to six refresh attempts, 400 ms apart, within
//   6 s, serialised by the restore lock; the start-up prewarm and the
//   re-check after the speech service refused a ticket run it;
// - the login sync: one background task that repeats the refresh after the
//   login page reported a sign-in, for at most 30 s;
// - the login view for a shortcut or the tray, and the session commands.
//
// Everything here blocks its (runtime) thread while it waits. Time comes from
// a FlowClock so that tests run the waits on virtual time; work is started
// detached through the seams' spawn. Every refresh runs in the task scope of
// the generation its caller captured, so account work begun for one login
// never writes into another; a verification attempt with a deadline runs on
// its caller's thread and ends by that deadline (FlowClock::run_until), so
// no attempt outlives the flow that started it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/fwd.h"
#include "common/result.h"
#include "records/login_state.h"
#include "state/app_state.h"

namespace velmora::account {

struct Account;

// A wake-up that is kept (once) when nobody waits.
class OnePermitSignal {
 public:
  void notify();
  // Waits until `deadline` for the permit; true when it was taken. The
  // runtime's stop ends the wait as the deadline would.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  bool try_take();

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool permit_ = false;
};

class FlowClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Attempt = std::function<Result<records::LoginState>()>;
  virtual ~FlowClock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  // True when the signal's permit ended the wait before `deadline`.
  virtual bool wait_for_signal(OnePermitSignal& signal, TimePoint deadline) = 0;
  // Runs `attempt` on this thread under `deadline` (an AttemptDeadline): its
  // waits end by the deadline and none of its writes lands after it. The
  // attempt's result, or nothing when it failed at or past the deadline
  // (cut off). An answer stands whenever it came: the attempt wrote it
  // before the deadline, or it is the stored state, unchanged.
  virtual std::optional<Result<records::LoginState>> run_until(const Attempt& attempt, TimePoint deadline);

 protected:
  // Whether now() is the steady clock, on which requests and cookie
  // operations wait.
  virtual bool steady() const = 0;
};

class SteadyFlowClock final : public FlowClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override;
  bool wait_for_signal(OnePermitSignal& signal, TimePoint deadline) override;

 protected:
  bool steady() const override { return true; }
};

struct SessionFlowSeams {
  std::shared_ptr<FlowClock> clock = std::make_shared<SteadyFlowClock>();
  std::function<void(std::function<void()>)> spawn;  // a detached task on the runtime
  std::function<std::string()> now_rfc3339;
};

// Constants of the restore and the sync.
inline constexpr int kRestoreAttempts = 6;
inline constexpr std::chrono::milliseconds kRestorePause{400};
inline constexpr std::chrono::milliseconds kRestoreDeadline{6000};
inline constexpr int kSyncAttempts = 150;
inline constexpr std::chrono::milliseconds kSyncBudget{30000};
inline constexpr std::chrono::milliseconds kSyncAttemptLimit{20000};
inline constexpr std::chrono::milliseconds kSyncLongestWait{2000};

struct NicknameValues {
  std::optional<std::string> nickname;
  std::optional<std::string> option_avatar;
  friend bool operator==(const NicknameValues&, const NicknameValues&) = default;
};
VELMORA_JSON_DECLARE(NicknameValues)

struct NicknameResponse {
  std::int64_t error = 0;
  std::optional<NicknameValues> values;
  friend bool operator==(const NicknameResponse&, const NicknameResponse&) = default;
};
VELMORA_JSON_DECLARE(NicknameResponse)

Result<NicknameResponse> parse_nickname_response(std::string_view body);
std::optional<std::string> normalize_avatar_url(const std::optional<std::string>& text);

struct ProfileValues {
  std::optional<std::string> nickname;
  std::optional<std::string> avatar;
};

Result<std::string> pci_login_url(std::string_view base, std::string_view login_type, std::string_view pci);
// A pc, pci or stored token that is not blank.
bool has_durable_credential(const records::LoginState& login, const std::optional<std::string>& token);

struct SessionRestoreResult {
  enum class Kind { invalid = 0, confirmed, unconfirmed, failed };
  Kind kind = Kind::invalid;
  records::LoginState login;  // confirmed, unconfirmed
  std::string message;      // failed
};

enum class SessionRecheckOutcome { invalid = 0, still_valid, invalidated, unconfirmed };

// Reply of the restore-based commands.
struct LoginSessionSnapshot {
  records::LoginState login;
  state::LoginSessionStatus session_status = state::LoginSessionStatus::signed_out;
};
std::string write_login_session_snapshot_json(const LoginSessionSnapshot& snapshot);

class SessionFlows {
 public:
  SessionFlows(state::AppState& app, Account& account, SessionFlowSeams seams)
      : app_(app), account_(account), seams_(std::move(seams)) {}

  Result<records::LoginState> run_startup_account_refresh(bool allow_sign_out, bool durable_first);
  Result<void> mark_session_rehydrated(const std::string& token);
  void spawn_account_refresh_task(std::optional<std::string> logged_in_at);
  Result<ProfileValues> request_profile_values();
  void enrich_login_profile(std::uint64_t generation, std::optional<std::string> logged_in_at);

  SessionRestoreResult restore_account_session_flow(bool reuse_settled_state, bool allow_final_sign_out);
  // Answers the status it settled on.
  state::LoginSessionStatus prewarm_account_session();
  Result<SessionRecheckOutcome> invalidate_session_after_realtime_auth_failure();

  void ensure_account_task_started();
  void run_login_sync(std::uint64_t generation, FlowClock::TimePoint start);
  void report_login_sync_failure(std::uint64_t generation, FlowClock::TimePoint start, const std::string& text);

  void open_login_view_for_trigger();

  // The session commands.
  Result<records::LoginState> reconcile_realtime_auth_failure();
  Result<LoginSessionSnapshot> restore_account_session();
  Result<LoginSessionSnapshot> refresh_account_info();

  bool login_sync_running() const { return sync_running_.load(); }

 private:
  struct Strategies;
  Result<LoginSessionSnapshot> snapshot_of(const SessionRestoreResult& result);
  Result<records::LoginState> run_attempt(std::uint64_t generation, bool allow_sign_out, bool durable_first);
  std::optional<Result<records::LoginState>> verify_attempt(std::uint64_t generation, bool allow_sign_out,
                                                          bool durable_first, FlowClock::TimePoint deadline);
  void emit_status(state::LoginSessionStatus status);
  void log_stage(std::uint64_t generation, std::string_view stage, FlowClock::TimePoint start,
                 const std::optional<std::string>& error);

  state::AppState& app_;
  Account& account_;
  SessionFlowSeams seams_;
  std::atomic<bool> sync_running_{false};
  std::atomic<bool> sync_pending_{false};
  std::atomic<std::uint64_t> sync_target_generation_{0};
  OnePermitSignal sync_signal_;
};

}  // namespace velmora::account
