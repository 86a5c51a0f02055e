/*
 * Carries a login change out to the rest of the desktop. The two commands that change the login
 * commit through the session guard first, and only a successful commit goes on to the apply
 * functions, which send events and call the neighbours in a fixed order. A sign-in reports the
 * restoring status, applies the login and wakes the sync; a sign-out runs its own teardown and
 * then the same login step. Store contents are copied inside one access and sent after it. The
 * event report stands apart and only writes a redacted log line.
 */
#include "account/login_transitions.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "account/generation_scope.h"
#include "account/session_guard.h"
#include "common/json/record.h"
#include "common/text.h"
#include "diagnostics/log_facility.h"
#include "diagnostics/redact.h"
#include "records/history_item.h"
#include "startup/startup.h"
#include "store/local_store_access.h"

namespace velmora::account {
namespace {

constexpr std::string_view kTarget = "velmora_lib::account";
constexpr std::string_view kCommandsTarget = "velmora_lib::commands";
constexpr std::size_t kLoggedKeyScalars = 500;

void warn(const std::string& message) { diagnostics::log_warn(kTarget, message); }

// Deals with the failure here, so that a caller can go straight on to its next step.
void emit_to(Account& account, const std::string& label, const std::string& event, const std::string& payload) {
  auto emitted = account.neighbours.emit_to(label, event, payload);
  if (!emitted.has_value()) warn("failed to emit " + event + " to " + label + ": " + emitted.error().message);
}

std::optional<std::string> non_blank_kept(const std::optional<std::string>& value) {
  // Blank text counts as absent, but a kept value is not trimmed: spaces around an account name
  // stay.
  if (!value.has_value() || text::is_blank(*value)) return std::nullopt;
  return value;
}

// Settings carry their own result because a failure to read them costs only the settings event.
// The history stays an empty list when the access has no local store.
struct StoreCopies {
  Result<std::string> settings = std::string("null");
  std::string history = "[]";
};

StoreCopies copy_settings_and_history(state::AppState& app) {
  // One access serves both copies. They are finished texts, so the events can be sent once the
  // access is over.
  return app.with_store([](state::StoreAccess& access) {
    StoreCopies copies;
    copies.settings = access.settings_json();
    if (const store::LocalStore* local = store::local_store_of(access)) copies.history = json::to_text(local->data.history);
    return copies;
  });
}

// The credentials of this product beside the Overview's sensitive keys.
nlohmann::json redact_event_payload(nlohmann::json value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      // Replaced whole, whatever type the value has, so nothing nested below it is visited.
      if (key == "pc" || key == "pci") {
        member = "[redacted]";
      } else {
        // The member is first redacted under its own key, then walked, which finds pc and pci at
        // deeper levels too. Array elements have no key and pass an empty one.
        member = redact_event_payload(diagnostics::redact_log_text(std::move(member), key));
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) element = redact_event_payload(diagnostics::redact_log_text(std::move(element), ""));
  }
  return value;
}

// A line break in the page's key would start a forged log line.
std::string escape_controls(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\u00";
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Serves signed-in and signed-out logins alike: only the milestone and the helper's log wording
// depend on logged_in. The login event goes out before the settings and history, which are copied
// afresh here rather than handed in by the caller.
void apply_login_state(state::AppState& app, Account& account, const records::LoginState& login) {
  auto& n = account.neighbours;
  n.emit_all("account:login-state-changed", records::write_login_state_json(login));
  if (login.logged_in) n.record_first_login_milestone();
  n.wake_correction_outbox();
  StoreCopies copies = copy_settings_and_history(app);
  if (copies.settings.has_value()) {
    n.emit_all("settings:changed", copies.settings.value());
  } else {
    warn("failed to emit settings:changed: " + copies.settings.error().message);
  }
  n.emit_all("history:changed", copies.history);
  ensure_native_helper_after_login(account, login.logged_in);
  n.refresh_tray_status();
}

void emit_account_session_status(state::AppState& app, Account& account, state::LoginSessionStatus status) {
  // Set on each call, even when the status stays the same, and before the status is replaced.
  // Every status but restoring counts as settled.
  app.set_session_status_settled(status != state::LoginSessionStatus::restoring);
  const bool changed = app.replace_session_status(status);
  if (account.seams.after_status_check) account.seams.after_status_check();
  // A repeated status sends no event, so listeners hear of changes only.
  if (!changed) return;
  account.neighbours.emit_all("account:session-status-changed",
                              "\"" + std::string(state::login_session_status_name(status)) + "\"");
}

void apply_signed_out_state(state::AppState& app, Account& account) {
  auto& n = account.neighbours;
  emit_account_session_status(app, account, state::LoginSessionStatus::signed_out);
  account.guard->reset_account_cache();
  n.stop_all_native_captures();
  // The answer has to be kept, since taking the session clears it and the layout step further down
  // depends on it.
  const bool onboarding = n.take_dictation_session();
  emit_to(account, "recorder", "recorder:status", "\"idle\"");
  emit_to(account, "main", "recorder:status", "\"idle\"");
  n.emit_all("ask:result", "null");
  if (n.helper_running()) {
    auto left = n.send_helper_line("capture_off");
    if (!left.has_value()) warn("[account][logout] failed to leave hotkey capture mode: " + left.error().message);
  }
  n.close_login_windows();
  // The login pages' answers (the token, the cookie's value) leave with the session.
  if (n.clear_web_http_cache) n.clear_web_http_cache();
  n.hide_auxiliary_windows();
  if (onboarding) {
    auto layout = n.set_main_window_onboarding_layout(false);
    if (!layout.has_value()) warn("[account][logout] failed to restore main window layout: " + layout.error().message);
  }
  // Comes last, so the window appears after the other windows are hidden and its layout has been
  // reset.
  auto shown = n.show_main_window();
  if (!shown.has_value()) warn("[account][logout] failed to show login page: " + shown.error().message);
}

// Runs after a sign-out too, which keeps the shortcuts that lead to the login available.
void ensure_native_helper_after_login(Account& account, bool logged_in) {
  auto& n = account.neighbours;
  if (!n.helper_registered()) return;
  const std::string start_text =
      logged_in ? "[account] failed to start native helper after login: " : "[account] failed to keep login shortcuts available: ";
  const std::string sync_text =
      logged_in ? "[account] failed to sync shortcuts after login: " : "[account] failed to keep login shortcuts available: ";
  auto spawned = n.spawn_native_helper();
  if (!spawned.has_value()) {
    warn(start_text + spawned.error().message);
    // Without a started helper there is nothing to send the bindings to.
    return;
  }
  auto synced = n.sync_helper_bindings();
  if (!synced.has_value()) warn(sync_text + synced.error().message);
}

void require_login_for_hotkey(state::AppState&, Account& account, records::AssistantMode mode) {
  auto& n = account.neighbours;
  n.set_requested_mode(mode);
  n.refresh_tray_status();
  if (!n.has_webview("account-login")) {
    n.emit_app_notice_text("请先完成登录，登录后再次使用快捷键开始语音输入或翻译。");
  }
  (void)n.show_main_window();
  // exchange returns the earlier value: the first press finds false and opens the view, further
  // presses find true and open nothing. The flag has to be cleared when the task ends, or no later
  // press would open it again.
  if (!account.login_prompt.exchange(true)) n.open_login_view_for_trigger();
}

records::LoginState get_login_state(state::AppState& app) {
  return app.with_store([](state::StoreAccess& access) {
    const store::LocalStore* local = store::local_store_of(access);
    // A default login stands in when the access has no local store.
    return local != nullptr ? local->data.login : records::LoginState{};
  });
}

// Does not set logged_in, which keeps its default. The method is taken as given, while the other
// texts become absent when blank.
records::LoginState pending_login(const records::LoginResultPayload& payload, std::string logged_in_at) {
  records::LoginState login;
  login.method = payload.method;
  login.account = non_blank_kept(payload.account);
  login.pci = non_blank_kept(payload.pci);
  login.pc = non_blank_kept(payload.pc);
  login.tp = non_blank_kept(payload.tp);
  login.logged_in_at = std::move(logged_in_at);
  return login;
}

Result<records::LoginState> set_login_state(state::AppState& app, Account& account,
                                          const records::LoginResultPayload& payload) {
  records::LoginState next = pending_login(payload, startup::rfc3339_utc(std::chrono::system_clock::now()));
  // Inside a scope this is the generation the work began under, so the guard can compare it with
  // the current one when it commits.
  const std::uint64_t expected = read_task_scoped_value(*account.guard);
  auto committed = account.guard->commit_login_state(app, expected, std::move(next));
  if (!committed.has_value()) return committed.error();
  // The status turns to restoring before the login event, so a listener to that event already
  // finds the session unsettled. The sync is woken after the new login has been announced.
  emit_account_session_status(app, account, state::LoginSessionStatus::restoring);
  apply_login_state(app, account, committed.value().login);
  account.neighbours.wake_login_sync();
  return committed.value().login;
}

Result<records::LoginState> clear_login_state(state::AppState& app, Account& account) {
  const std::uint64_t expected = read_task_scoped_value(*account.guard);
  auto committed = account.guard->commit_signed_out_state(app, expected);
  // A refused commit returns before any side effect: windows, captures and the session status stay
  // as they are.
  if (!committed.has_value()) return committed.error();
  apply_signed_out_state(app, account);
  apply_login_state(app, account, committed.value().login);
  return committed.value().login;
}

void report_login_event(const records::LoginEventPayload& event) {
  // Spares the parsing and redaction when the line would not be written.
  if (!diagnostics::log_enabled(diagnostics::LogLevel::info)) return;
  std::string payload = "{}";
  if (event.payload.has_value()) {
    // The page's text was read as JSON once already; a parse failure here
    // would be ours, and logs the payload as withheld rather than raw.
    auto parsed = nlohmann::json::parse(event.payload->text, nullptr, false);
    payload = parsed.is_discarded() ? "\"[redacted]\"" : redact_event_payload(diagnostics::redact_log_text(std::move(parsed), "")).dump();
  }
  // Cut before escaping, so the limit applies to the key as it was sent: one of 501 scalars logs
  // its first 500 and the marker. Escaping can then make the logged text longer, as a control
  // character takes six.
  std::string key = std::string(text::first_scalars(event.key, kLoggedKeyScalars)) +
                    (text::count_scalars(event.key) > kLoggedKeyScalars ? "...[truncated]" : "");
  key = escape_controls(key);
  diagnostics::log_info(kCommandsTarget, "[account][event] key=" + key + " payload=" + payload);
}

}  // namespace velmora::account
