/*
 * Answers the page's commands for the launch pop-up and the homepage activity, and gives the
 * pop-up logic its access to the program. register_launch_popup builds that access as a set of
 * callbacks and registers the state holding them, which the three pop-up commands then look up, so
 * it has to run before they can work. Fetches go to the services network lane, while marking a
 * pop-up as shown and opening links run within the command call. The homepage commands need no
 * registered state of their own.
 */
#include "app/campaign_commands.h"

#include <chrono>

#include "app/dictation_commands.h"
#include "app/service_commands.h"
#include "app/services.h"
#include "campaigns/campaigns.h"
#include "campaigns/launch_popup.h"
#include "commands/dictation_control.h"
#include "realtime/realtime_service.h"
#include "state/app_state.h"
#include "store/local_store.h"
#include "store/local_store_access.h"
#include "store/store_counters.h"

namespace velmora::app {

namespace {

// Wall-clock time, since the count starts at the Unix epoch; a clock adjustment can move it
// backwards. Fractions are cut: 1500.9 ms gives 1500.
std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Empty when the server configuration cannot be read, so a caller must handle having no
// environment. The label depends only on whether the profile is prod; other profiles share one
// label.
std::optional<std::string> popup_environment(state::App& app) {
  auto config = realtime::current_server_config(app_service_host(app));
  if (!config.has_value()) return std::nullopt;
  return std::string(campaigns::environment_label(config.value().profile == env::ServerProfile::prod));
}

// The callbacks hold the app by reference and look up its state when called, so the app must
// outlive the pop-up state that keeps them.
campaigns::LaunchPopupNeighbours program_launch_popup_neighbours(state::App& app) {
  campaigns::LaunchPopupNeighbours neighbours;
  neighbours.is_active_main_window = [&app](const std::string& label) {
    if (label != "main") return false;
    auto window = app.shell().window_state(label);
    // A failed window query counts as not active. Visible but unfocused is not enough either.
    return window.has_value() && window.value().focused && window.value().visible && !window.value().minimized;
  };
  neighbours.test_mode_enabled = [&app] {
    return state::app_state(app).with_store([](state::StoreAccess& access) {
      const store::LocalStore* local = store::local_store_of(access);
      return local != nullptr && local->data.settings.test_mode_enabled;
    });
  };
  // Onboarding, a missing store and a logged-out user all give the same empty answer. Without a
  // dictation control, onboarding counts as inactive. The login is returned by value, so it stays
  // usable after the store access ends.
  neighbours.login_snapshot = [&app]() -> std::optional<records::LoginState> {
    // The onboarding flag's lock and the store's are taken one after the other.
    if (auto* control = dictation_control(app);
        control != nullptr && control->with_session([](const commands::DictationSession& s) { return s.onboarding_active; })) {
      return std::nullopt;
    }
    return state::app_state(app).with_store([](state::StoreAccess& access) -> std::optional<records::LoginState> {
      const store::LocalStore* local = store::local_store_of(access);
      if (local == nullptr || !local->data.login.logged_in) return std::nullopt;
      return local->data.login;
    });
  };
  neighbours.environment = [&app] { return popup_environment(app); };
  neighbours.fetch = [&app](const std::string& environment) {
    return campaigns::fetch_runtime_text(state::app_state(app).general_http(),
                                         campaigns::runtime_store_base(environment), "app-launch-popup",
                                         campaigns::kLaunchPopupBodyCap);
  };
  // Returns false without calling `use` when there is no local store. The counters point straight
  // into the store, so `use` must not keep them past its own return.
  neighbours.with_store = [&app](const std::function<void(const campaigns::DisplayCounters&)>& use) {
    return state::app_state(app).with_store([&use](state::StoreAccess& access) {
      store::LocalStore* local = store::local_store_of(access);
      if (local == nullptr) return false;
      campaigns::DisplayCounters counters;
      counters.record = [local](const std::string& key) { return store::launch_popup_display_record(*local, key); };
      counters.count = [local](const std::string& key, std::int64_t now) {
        return store::record_launch_popup_display(*local, key, now);
      };
      use(counters);
      return true;
    });
  };
  neighbours.now_unix_ms = now_unix_ms;
  neighbours.new_token = store::new_uuid_v4;
  neighbours.open_link = [&app](const std::string& link) { return open_link(app, link); };
  return neighbours;
}

}  // namespace

void register_launch_popup(state::App& app) {
  app.manage(std::make_shared<campaigns::LaunchPopupState>(program_launch_popup_neighbours(app)));
}

// An absent `force` means false. The job takes copies of the label and the reply instead of
// referring to `call`, but holds the pop-up state by plain pointer, so that state must stay
// registered until the job ends.
void get_app_launch_popup_command(CommandCall& call, std::optional<bool> force) {
  auto* popup = state_or_reject<campaigns::LaunchPopupState>(call, "launch pop-up");
  if (popup == nullptr) return;
  // The request waits on the network: it runs on the services lane and holds
  // no lock while it does.
  call.app->runtime().spawn_network(core::NetworkLane::services,
                                    [popup, window = call.label, force = force.value_or(false),
                                     reply = call.reply]() mutable { reply.resolve(popup->get(window, force)); });
}

void mark_app_launch_popup_shown_command(CommandCall& call, std::string token) {
  auto* popup = state_or_reject<campaigns::LaunchPopupState>(call, "launch pop-up");
  if (popup == nullptr) return;
  // The reply is JSON text, hence the quoted words rather than a bool.
  call.resolve(popup->mark_shown(call.label, token) ? "true" : "false");
}

void open_app_launch_popup_link_command(CommandCall& call, std::string token) {
  auto* popup = state_or_reject<campaigns::LaunchPopupState>(call, "launch pop-up");
  if (popup == nullptr) return;
  auto opened = popup->open_link(call.label, token);
  if (opened.has_value()) {
    call.resolve("null");
  } else {
    call.reply.reject_message(opened.error().message);
  }
}

// Shared by the pop-up's and the homepage's links, so a change here affects both.
Result<void> open_link(state::App& app, const std::string& url) { return app.shell().open_url(url); }

void get_homepage_activity_command(CommandCall& call) {
  state::App* app = call.app;
  // The request waits on the network: it runs on the services lane, and
  // holds no lock while it does (the settings are copied first).
  app->runtime().spawn_network(core::NetworkLane::services, [app, reply = call.reply]() mutable {
    // No environment and no activity both answer "null", so the page cannot tell them apart.
    const auto label = popup_environment(*app);
    if (!label) {
      reply.resolve("null");
      return;
    }
    const auto activity = campaigns::get_homepage_activity(state::app_state(*app).general_http(),
                                                           campaigns::runtime_store_base(*label), now_unix_ms());
    reply.resolve(activity ? campaigns::homepage_activity_json(*activity) : "null");
  });
}

void open_homepage_activity_link_command(CommandCall& call, std::string url) {
  state::App& app = *call.app;
  // The URL comes from the page and goes through the campaigns module, which receives the opener
  // as a callback; an error from either is rejected with its message.
  auto opened = campaigns::open_activity_link(url, [&app](const std::string& link) { return open_link(app, link); });
  if (opened.has_value()) {
    call.resolve("null");
  } else {
    call.reply.reject_message(opened.error().message);
  }
}

}  // namespace velmora::app
