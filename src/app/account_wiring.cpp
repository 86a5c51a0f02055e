/*
 * Connects the account code to the rest of the program and exposes it as commands. At registration
 * the account state is built from callbacks into the shell, store, dictation and native helper, so
 * that code reaches its neighbours only through functions handed to it. register_account_state has
 * to run before the commands that need the account; without it they answer as not built. Commands
 * that may wait are moved to a network lane, and each turns a Result into a resolve or a reject.
 * The account lane carries login and logout, the session lane the restore work.
 */
#include "app/account_wiring.h"

#include "account/account_login_session.h"
#include "account/cookie_bridge.h"
#include "account/login_transitions.h"
#include "account/login_view.h"
#include "account/session_flows.h"
#include "windows/settings_window.h"
#include "channel/channel.h"
#include "startup/startup.h"
#include "store/local_store_access.h"
#include "env/env.h"
#include "account/session_guard.h"
#include "attribution/attribution_report.h"
#include "app/audio_services.h"
#include "app/command_tasks.h"
#include "app/dictation_commands.h"
#include "app/tray_wiring.h"
#include "app/native_helper_wiring.h"
#include "app/personalization_wiring.h"
#include "app/services.h"
#include "native_helper/commands.h"
#include "native_helper/native_helper.h"
#include "windows/main_window.h"
#include "windows/window_set.h"

namespace velmora::app {
namespace {

// The callbacks hold the app by reference, so it must outlive the account state that keeps them.
// Most look up their target when called, not now, which lets parts be registered later or be
// absent.
account::AccountNeighbours program_neighbours(state::App& app, std::function<Result<void>()> show_main_window) {
  account::AccountNeighbours n;
  n.emit_all = [&app](const std::string& event, const std::string& payload) { app.shell().emit_all(event, payload); };
  n.emit_to = [&app](const std::string& label, const std::string& event, const std::string& payload) {
    return app.shell().emit_to(label, event, payload);
  };
  n.record_first_login_milestone = [&app] { attribution::record_first_login_milestone(app); };
  n.wake_correction_outbox = [&app] { wake_app_correction_outbox(app); };
  n.stop_all_native_captures = [&app] { stop_native_audio_captures(app); };
  n.take_dictation_session = [&app] {
    auto* control = dictation_control(app);
    // Without dictation control there is no session to take, which is reported as false and not as
    // an error.
    if (control == nullptr) return false;
    return control->with_session([](commands::DictationSession& session) { return commands::take_dictation_session(session); });
  };
  n.set_requested_mode = [&app](records::AssistantMode mode) {
    auto* control = dictation_control(app);
    if (control == nullptr) return;
    // Both modes are set inside one with_session call, so they change together.
    control->with_session([mode](commands::DictationSession& session) {
      session.active_mode = mode;
      session.recorder_mode = mode;
    });
  };
  n.helper_registered = [&app] { return app.try_state<native_helper::NativeHelper>() != nullptr; };
  n.spawn_native_helper = [&app]() -> Result<void> {
    auto* helper = app.try_state<native_helper::NativeHelper>();
    if (helper == nullptr) return make_error(ErrorCode::unavailable, "原生 helper 不可用。");
    return helper->spawn();
  };
  n.sync_helper_bindings = [&app]() -> Result<void> {
    auto synced = sync_registered_helper_bindings(app);
    // The answer has two layers. An empty outer one becomes the unavailable error; otherwise the
    // inner Result, success or failure, is passed on unchanged.
    if (!synced.has_value()) return make_error(ErrorCode::unavailable, "原生 helper 不可用。");
    return *synced;
  };
  n.helper_running = [&app] {
    auto* helper = app.try_state<native_helper::NativeHelper>();
    // Stricter than helper_registered: the helper must exist and also have a child process.
    return helper != nullptr && helper->has_child();
  };
  n.send_helper_line = [&app](std::string_view line) -> Result<void> {
    auto* helper = app.try_state<native_helper::NativeHelper>();
    if (helper == nullptr) return make_error(ErrorCode::unavailable, "原生 helper 不可用。");
    return native_helper::send_helper_line(*helper, line);
  };
  n.close_login_windows = [&app] {
    // The login view is the last part that register_account_state creates, so the account can
    // exist while this pointer is still null.
    if (auto* account = app.try_state<account::Account>(); account != nullptr && account->login_view) {
      account->login_view->close_login_windows();
    }
  };
  n.clear_web_http_cache = [&app] {
    shell::CookieManager* cookies = app.shell().cookie_manager();
    // The clearing is posted to the cookie manager instead of being run on the calling thread. The
    // task holds a bare pointer, so the manager must live until it has run.
    if (cookies != nullptr) cookies->post([cookies] { cookies->clear_http_cache(); });
  };
  n.hide_auxiliary_windows = [&app] { windows::hide_auxiliary_windows(app); };
  n.set_main_window_onboarding_layout = [&app](bool active) -> Result<void> {
    return windows::set_main_window_onboarding_layout(app, active);
  };
  n.show_main_window = std::move(show_main_window);
  n.refresh_tray_status = [&app] { refresh_tray_status(app); };
  n.has_webview = [&app](const std::string& label) { return app.shell().has_webview(label); };
  n.emit_app_notice_text = [&app](const std::string& text) { windows::emit_app_notice(app, text); };
  n.open_login_view_for_trigger = [&app] {
    // Moved to the account lane so that the caller does not wait for the login view. The flows are
    // looked up when the task runs; they do not exist yet while these callbacks are being built.
    app.runtime().spawn_network(core::NetworkLane::account,
                                [&app] { app.state<account::Account>().flows->open_login_view_for_trigger(); });
  };
  // Runs on the caller's thread, unlike the callback above, and needs the flows to be in place.
  n.wake_login_sync = [&app] { app.state<account::Account>().flows->ensure_account_task_started(); };
  return n;
}

// Gives the login view its page address, device id, theme and the rest as functions. Values are
// read at the time of each call, so a changed theme or store is seen without building the view
// again.
account::LoginViewSeams login_view_seams(state::App& app, std::function<Result<void>()> show_main_window) {
  account::LoginViewSeams seams;
  seams.login_page_url = [&app]() -> Result<std::string> {
    auto page = env::login_page_url(env::EnvSources::of_process(app.paths().resource));
    if (!page.has_value()) return page.error();
    return page.value().href;
  };
  seams.device_id = [&app]() -> Result<std::string> {
    auto id = state::app_state(app).with_store([](state::StoreAccess& store) { return store.ensure_device_id(); });
    // Three outcomes: the store call failed, it worked but gave no id, or there is an id. The
    // first two become errors, so the caller never gets an empty optional to handle.
    if (!id.has_value()) return id.error();
    if (!id.value().has_value()) return make_error(ErrorCode::unavailable, "the device id is not available in this build");
    return *id.value();
  };
  seams.theme_setting = [&app] {
    return state::app_state(app).with_store([](state::StoreAccess& store) { return store.startup_settings().theme; });
  };
  // The text the store takes as its install channel when it holds none.
  seams.install_channel = [] { return channel::channel_config().build_vendor; };
  seams.show_main_window = std::move(show_main_window);
  seams.new_secret = account::random_view_secret;
  // Reads the clock on each call, not once at wiring time.
  seams.now_rfc3339 = [] { return startup::rfc3339_utc(std::chrono::system_clock::now()); };
  return seams;
}

// A program that registered no account state answers as a build without it.
account::Account* registered_account(CommandCall& call) {
  // On null the call has already been answered, so a command must return at once and not reply a
  // second time.
  auto* account = call.app->try_state<account::Account>();
  if (account == nullptr) not_built(call);
  return account;
}

}  // namespace

// Builds the account in order of need: the state with its guard, then the cookie bridge, which
// uses the guard, then the requests, which use both, then the flows, the realtime login session
// and the login view. Moving a step up would dereference a pointer that is still null.
void register_account_state(state::App& app, std::function<Result<void>()> show_main_window) {
  // A copy is kept because the original is moved into the neighbours on the next line, while the
  // login view needs the same function at the end.
  auto show_main = show_main_window;
  auto& account = app.manage(std::make_shared<account::Account>(std::make_shared<account::SessionGuard>(),
                                                                program_neighbours(app, std::move(show_main_window))));
  // Works out the service address anew on each call. The bridge and the requests each get their
  // own copy of this function, so both follow the same sources.
  auto base_url = [&app] { return env::account_service_url(env::EnvSources::of_process(app.paths().resource)); };
  account.cookies = std::make_shared<account::CookieBridge>(*account.guard, app.shell().cookie_manager(), base_url);
  account::AccountRequestSeams seams;
  seams.account_service_url = base_url;
  // The same three outcomes as in login_view_seams: a store error, no id, or the id itself.
  seams.device_id = [&app]() -> Result<std::string> {
    auto id = state::app_state(app).with_store([](state::StoreAccess& store) { return store.ensure_device_id(); });
    if (!id.has_value()) return id.error();
    if (!id.value().has_value()) return make_error(ErrorCode::unavailable, "the device id is not available in this build");
    return *id.value();
  };
  account.requests = std::make_shared<account::AccountRequests>(*account.guard, *account.cookies,
                                                                state::app_state(app).account_http(), std::move(seams));
  account::SessionFlowSeams flow_seams;
  // The flows block their thread while they wait on the account service (up
  // to 30 s for the sync).
  flow_seams.spawn = [&app](std::function<void()> task) {
    // Sharing the account lane keeps these waits off the thread that started the flow.
    app.runtime().spawn_network(core::NetworkLane::account, std::move(task));
  };
  flow_seams.now_rfc3339 = [] { return startup::rfc3339_utc(std::chrono::system_clock::now()); };
  account.flows = std::make_shared<account::SessionFlows>(state::app_state(app), account, std::move(flow_seams));
  // Lets realtime code use the login without knowing the account types. The callback holds its own
  // share of the flows, so they live as long as it does.
  app.manage<realtime::LoginSession>(std::make_shared<account::AccountLoginSession>(
      *account.requests, [flows = account.flows]() -> realtime::SessionRecoveryOutcome {
        auto outcome = flows->invalidate_session_after_realtime_auth_failure();
        // Only a failed recheck carries a message; the other outcomes leave the text empty.
        if (!outcome.has_value()) return {realtime::SessionRecovery::failed, outcome.error().message};
        switch (outcome.value()) {
          case account::SessionRecheckOutcome::still_valid: return {realtime::SessionRecovery::confirmed, {}};
          case account::SessionRecheckOutcome::invalidated: return {realtime::SessionRecovery::signed_out, {}};
          // Any outcome other than the two above counts as pending, so a new enum value would land
          // here without a compile error.
          default: return {realtime::SessionRecovery::pending, {}};
        }
      }));
  account.login_view = std::make_shared<account::LoginView>(app.shell(), login_view_seams(app, show_main));
  // Comes last because it hands over the whole account, with cookies, requests, flows and the view
  // itself already set.
  account.login_view->attach(state::app_state(app), account);
}

// Needs only the app state, so it answers even when no account was registered.
void get_login_state_command(CommandCall& call) {
  call.resolve(records::write_login_state_json(account::get_login_state(call.app_state())));
}

void set_login_state_command(CommandCall& call, records::LoginResultPayload payload) {
  auto* account = registered_account(call);
  if (account == nullptr) return;
  // Runs directly on the command's thread, unlike the open and logout commands. The reply is the
  // stored state, not the payload that came in.
  auto stored = account::set_login_state(call.app_state(), *account, payload);
  if (stored.has_value()) {
    call.resolve(records::write_login_state_json(stored.value()));
  } else {
    call.reply.reject_message(stored.error().message);
  }
}

void clear_login_state_command(CommandCall& call) {
  auto* account = registered_account(call);
  if (account == nullptr) return;
  // Replies with the state left after clearing, so the page can show it without asking again.
  auto stored = account::clear_login_state(call.app_state(), *account);
  if (stored.has_value()) {
    call.resolve(records::write_login_state_json(stored.value()));
  } else {
    call.reply.reject_message(stored.error().message);
  }
}

void report_login_event_command(CommandCall& call, records::LoginEventPayload payload) {
  account::report_login_event(payload);
  // Resolves whatever the payload was, as reporting gives no result to check. "null" is the JSON
  // text of an empty answer.
  call.resolve("null");
}

// The account rows wait on the account service, the login view's creation
// lock and the main thread: on the account lanes, never on a task thread.
void open_login_window_command(CommandCall& call, std::optional<account::LoginWindowRequest> request) {
  auto* account = registered_account(call);
  if (account == nullptr) return;
  // The request is moved into the task because this function returns before the task is done. The
  // task replies through the call it is handed, which hides the outer one; the outer reference is
  // deliberately not captured.
  run_on_network_lane(call, core::NetworkLane::account, [account, request = std::move(request)](CommandCall& call) {
    auto opened = account::open_login_window(call.app_state(), *account, request);
    if (opened.has_value()) {
      call.resolve("null");
    } else {
      call.reply.reject_message(opened.error().message);
    }
  });
}

namespace {
// Only the opener can fail here; its text follows the page's own message.
void open_legal_page(CommandCall& call, const std::string& address, std::string_view failed_text) {
  auto opened = call.app->shell().open_url(address);
  if (opened.has_value()) {
    call.resolve("null");
  } else {
    // The opener's own message is appended, so the page shows what failed and then why.
    call.reply.reject_message(std::string(failed_text) + opened.error().message);
  }
}
}  // namespace

void open_terms_of_service_command(CommandCall& call) {
  open_legal_page(call, account::terms_of_service_url(), "打开OrvaneVelmora服务条款失败：");
}

void open_privacy_policy_command(CommandCall& call) {
  open_legal_page(call, account::privacy_policy_url(), "打开OrvaneVelmora隐私政策失败：");
}

void logout_account_command(CommandCall& call) {
  auto* account = registered_account(call);
  if (account == nullptr) return;
  run_on_network_lane(call, core::NetworkLane::account, [account](CommandCall& call) {
    // On success the page gets the login state as it stands after the logout.
    auto stored = account::logout_account(call.app_state(), *account);
    if (stored.has_value()) {
      call.resolve(records::write_login_state_json(stored.value()));
    } else {
      call.reply.reject_message(stored.error().message);
    }
  });
}

namespace {
// The restore-based commands answer with the session snapshot.
void answer_snapshot(CommandCall& call, const Result<account::LoginSessionSnapshot>& snapshot) {
  // Shared by restore and refresh, so both give the page the same JSON shape.
  if (snapshot.has_value()) {
    call.resolve(account::write_login_session_snapshot_json(snapshot.value()));
  } else {
    call.reply.reject_message(snapshot.error().message);
  }
}
}  // namespace

// The restore-based rows wait for the restore lock and then for up to 6 s of
// attempts: on the session lane, where they wait only behind each other.
void reconcile_realtime_auth_failure_command(CommandCall& call) {
  auto* account = registered_account(call);
  if (account == nullptr) return;
  // Uses the restore lock like the two commands below, hence the same lane, but answers with the
  // plain login state and not the snapshot.
  run_on_network_lane(call, core::NetworkLane::session, [account](CommandCall& call) {
    auto stored = account->flows->reconcile_realtime_auth_failure();
    if (stored.has_value()) {
      call.resolve(records::write_login_state_json(stored.value()));
    } else {
      call.reply.reject_message(stored.error().message);
    }
  });
}

void restore_account_session_command(CommandCall& call) {
  auto* account = registered_account(call);
  if (account == nullptr) return;
  run_on_network_lane(call, core::NetworkLane::session,
                      [account](CommandCall& call) { answer_snapshot(call, account->flows->restore_account_session()); });
}

void refresh_account_info_command(CommandCall& call) {
  auto* account = registered_account(call);
  if (account == nullptr) return;
  // Same lane and same answer as the restore command; only the flow that runs differs.
  run_on_network_lane(call, core::NetworkLane::session,
                      [account](CommandCall& call) { answer_snapshot(call, account->flows->refresh_account_info()); });
}

void prewarm_registered_account_session(state::App& app) {
  auto* account = app.try_state<account::Account>();
  // A start-up without account state, or with flows not yet built, is passed over quietly, since
  // no page is waiting for a reply.
  if (account == nullptr || !account->flows) return;
  // On the start-up timeline, so that the stored login's way to a settled status can be timed.
  app.runtime().spawn_network(core::NetworkLane::session, [flows = account->flows] {
    startup::mark_startup_phase("account-prewarm-start");
    const state::LoginSessionStatus status = flows->prewarm_account_session();
    // Marks the end together with the status reached, so the timeline shows both how long the
    // prewarm took and how it ended.
    startup::mark_startup_phase("account-prewarm-complete", state::login_session_status_name(status));
  });
}

// Takes the account as already registered, where the prewarm above checks first, so it must be
// called after register_account_state.
void ensure_native_helper_for_login(state::App& app, bool logged_in) {
  account::ensure_native_helper_after_login(app.state<account::Account>(), logged_in);
}

}  // namespace velmora::app
