#pragma once

// What every change of the login state sets off on the desktop, and the
// three login state commands with the login event report. The neighbours
// (windows, dictation session, audio capture, input helper, tray, outbox,
// first-login milestone, the login view and its sync) are reached through
// AccountNeighbours, so each can be a recording fake in tests.
//
// None of the transitions returns a result a caller inspects: failures are
// logged and the remaining steps still run.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "records/login_state.h"
#include "records/payload_enums.h"
#include "records/payloads.h"
#include "state/app_state.h"

namespace velmora::account {

class SessionGuard;
class CookieBridge;
class AccountRequests;
class LoginView;
class SessionFlows;

struct AccountNeighbours {
  static constexpr std::string_view kStateName = "velmora_lib::account::AccountNeighbours";

  std::function<void(const std::string& event, const std::string& payload_json)> emit_all;
  std::function<Result<void>(const std::string& label, const std::string& event, const std::string& payload_json)>
      emit_to;
  std::function<void()> record_first_login_milestone;
  std::function<void()> wake_correction_outbox;
  std::function<void()> stop_all_native_captures;
  // Under the dictation session lock: ends and clears the session; whether
  // onboarding was running.
  std::function<bool()> take_dictation_session;
  // Under the dictation session lock: the active and the recorder mode.
  std::function<void(records::AssistantMode)> set_requested_mode;
  // Nothing while the input helper is not registered.
  std::function<bool()> helper_registered;
  std::function<Result<void>()> spawn_native_helper;
  std::function<Result<void>()> sync_helper_bindings;
  std::function<bool()> helper_running;
  std::function<Result<void>(std::string_view line)> send_helper_line;
  std::function<void()> close_login_windows;
  // Empties the web views' HTTP cache (posted to the main thread).
  std::function<void()> clear_web_http_cache;
  std::function<void()> hide_auxiliary_windows;
  std::function<Result<void>(bool onboarding)> set_main_window_onboarding_layout;
  std::function<Result<void>()> show_main_window;
  std::function<void()> refresh_tray_status;
  std::function<bool(const std::string& label)> has_webview;
  std::function<void(const std::string& message)> emit_app_notice_text;
  // Starts the login view task in the background; the task clears the
  // prompt flag when it ends, whichever way.
  std::function<void()> open_login_view_for_trigger;
  // Wakes the login sync for the current generation, starting it on first use.
  std::function<void()> wake_login_sync;
};

// Where a test steps in to order two threads exactly; the program hands in
// none.
struct AccountSeams {
  // Runs in a session status report once it has found whether the status is
  // new, before its event.
  std::function<void()> after_status_check;
};

// The process-wide account state next to AppState: the guard, the login
// prompt flag and the neighbours.
struct Account {
  static constexpr std::string_view kStateName = "velmora_lib::account::Account";
  Account(std::shared_ptr<SessionGuard> guard, AccountNeighbours neighbours, AccountSeams seams = {})
      : guard(std::move(guard)), neighbours(std::move(neighbours)), seams(std::move(seams)) {}
  std::shared_ptr<SessionGuard> guard;
  AccountNeighbours neighbours;
  const AccountSeams seams;
  // The cookie bridge and the request layer, where the program has them.
  std::shared_ptr<CookieBridge> cookies;
  std::shared_ptr<AccountRequests> requests;
  // The embedded login view, where the program has a shell to show it in.
  std::shared_ptr<LoginView> login_view;
  // The refresh, restore and sync flows.
  std::shared_ptr<SessionFlows> flows;
  // Set from the start of a login view task until it ends.
  std::atomic<bool> login_prompt{false};
};

void apply_login_state(state::AppState& app, Account& account, const records::LoginState& login);
void emit_account_session_status(state::AppState& app, Account& account, state::LoginSessionStatus status);
void apply_signed_out_state(state::AppState& app, Account& account);
void ensure_native_helper_after_login(Account& account, bool logged_in);
void require_login_for_hotkey(state::AppState& app, Account& account, records::AssistantMode mode);

// The commands; their replies are the stored login as JSON.
records::LoginState get_login_state(state::AppState& app);
Result<records::LoginState> set_login_state(state::AppState& app, Account& account,
                                          const records::LoginResultPayload& payload);
Result<records::LoginState> clear_login_state(state::AppState& app, Account& account);
void report_login_event(const records::LoginEventPayload& event);

// The pending login a sign-in result stands for, stamped `logged_in_at`.
records::LoginState pending_login(const records::LoginResultPayload& payload, std::string logged_in_at);

}  // namespace velmora::account
