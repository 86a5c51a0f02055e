#include "tests/account/account_fixture.h"

namespace velmora::account::testing {
namespace {

// Any set text is a failure, even an empty one; only nullopt means success.
Result<void> outcome(const std::optional<std::string>& failure) {
  if (failure.has_value()) return make_error(ErrorCode::unavailable, *failure);
  return {};
}

}  // namespace

// The lambdas hold references and read Failures at each call, so a test may change an answer
// halfway through.
AccountNeighbours recording_neighbours(Recorder& r, Failures& f) {
  AccountNeighbours n;
  n.emit_all = [&r](const std::string& event, const std::string& payload) { r.add("emit:" + event + "=" + payload); };
  n.emit_to = [&r](const std::string& label, const std::string& event, const std::string& payload) -> Result<void> {
    r.add("emit_to:" + label + ":" + event + "=" + payload);
    return {};
  };
  n.record_first_login_milestone = [&r] { r.add("milestone"); };
  n.wake_correction_outbox = [&r] { r.add("outbox"); };
  n.stop_all_native_captures = [&r] { r.add("stop_captures"); };
  n.take_dictation_session = [&r, &f] {
    r.add("take_session");
    return f.onboarding;
  };
  n.set_requested_mode = [&r](records::AssistantMode mode) { r.add("mode:" + std::to_string(static_cast<int>(mode))); };
  // Like helper_running and has_webview, this query records nothing and never shows up among the
  // steps.
  n.helper_registered = [&f] { return f.helper_registered; };
  n.spawn_native_helper = [&r, &f] {
    // The step is added before the result is chosen, so a failed call is recorded too.
    r.add("spawn_helper");
    return outcome(f.spawn);
  };
  n.sync_helper_bindings = [&r, &f] {
    r.add("sync_bindings");
    return outcome(f.sync);
  };
  n.helper_running = [&f] { return f.helper_running; };
  n.send_helper_line = [&r, &f](std::string_view line) {
    r.add("line:" + std::string(line));
    return outcome(f.send_line);
  };
  n.close_login_windows = [&r] { r.add("close_login_windows"); };
  n.clear_web_http_cache = [&r] { r.add("clear_http_cache"); };
  n.hide_auxiliary_windows = [&r] { r.add("hide_auxiliary"); };
  n.set_main_window_onboarding_layout = [&r, &f](bool on) {
    r.add(on ? "layout:on" : "layout:off");
    return outcome(f.layout);
  };
  n.show_main_window = [&r, &f] {
    r.add("show_main");
    return outcome(f.show_main);
  };
  n.refresh_tray_status = [&r] { r.add("tray"); };
  n.has_webview = [&f](const std::string& label) { return label == "account-login" && f.login_view_exists; };
  n.emit_app_notice_text = [&r](const std::string& text) { r.add("notice:" + text); };
  n.open_login_view_for_trigger = [&r] { r.add("login_view_task"); };
  n.wake_login_sync = [&r] { r.add("wake_login_sync"); };
  return n;
}

AccountWorld::AccountWorld() {
  core.shell.on_invoke([this](shell::Invocation& invocation) { return app::invoke_handler(core.app, invocation); });
  core.add_window("main");
  store::LocalStore store;
  store.path = store_folder / "velmora-settings-v2.json";
  store.seams = store::testing::test_seams();
  // An aliasing pointer: it points at the form but shares ownership of the whole holder, keeping
  // both alive.
  std::shared_ptr<store::CredentialForm> credentials{holder, &holder->form};
  auto access = std::make_unique<store::LocalStoreAccess>(std::move(store), credentials);
  // Taken before access is moved away; moving a unique_ptr leaves the object where it is, so the
  // pointer stays valid.
  local = &access->local();
  core.app.manage(state::new_app_state(std::move(access)));
  AccountSeams seams;
  seams.after_status_check = [this] {
    // Looked up when the seam runs, so a test can set the hook after construction.
    if (after_status_check) after_status_check();
  };
  account = &core.app.manage(std::make_shared<Account>(std::make_shared<SessionGuard>(),
                                                       recording_neighbours(recorder, failures), std::move(seams)));
}

}  // namespace velmora::account::testing
