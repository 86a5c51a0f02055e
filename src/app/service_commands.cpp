/*
 * Builds the service host, the set of functions and pointers through which the realtime, usage and
 * language modules reach this application, and runs the signed service commands with it. A signed
 * command first checks that the login session is registered, then moves its parameters to a
 * network lane, builds a host there and settles the reply from the outcome. The signing context is
 * the exception: it is worked out and answered on the calling thread.
 */
#include "app/service_commands.h"

#include <chrono>

#include "channel/channel.h"
#include "core/build_info.h"
#include "app/command_tasks.h"
#include "core/log.h"
#include "realtime/realtime_service.h"
#include "store/local_store_access.h"
#include "target_languages/target_languages.h"
#include "usage/usage_commands.h"

namespace velmora::app {
namespace {

constexpr std::string_view kLogTarget = "velmora_lib::realtime";

// Without a shell, a main window, a monitor list or a matching monitor the answer is
// kUnknownScreen, so a caller always has a text to send.
std::string primary_screen_text(state::App& app) {
  if (!app.has_shell()) return std::string(realtime::kUnknownScreen);
  shell::Shell& shell = app.shell();
  if (!shell.has_window("main")) return std::string(realtime::kUnknownScreen);
  auto monitors = shell.monitors();
  if (!monitors.has_value()) return std::string(realtime::kUnknownScreen);
  for (const shell::Monitor& monitor : monitors.value()) {
    // The origin counts as well as the primary flag, and the first match in list order wins: with
    // no monitor flagged, one at (0, 0) measuring 1920 by 1080 is chosen over its neighbour at
    // (1920, 0).
    const bool holds_origin = monitor.position.x == 0 && monitor.position.y == 0;
    if (monitor.primary || holds_origin) return realtime::screen_size_text(monitor.size.width, monitor.size.height);
  }
  return std::string(realtime::kUnknownScreen);
}

// Rejects with the service error's JSON.
template <class Value>
void settle_service(shell::Reply& reply, const realtime::ServiceResult<Value>& outcome) {
  if (const auto* error = realtime::service_error_of(outcome)) {
    reply.reject(realtime::serialize_service_command_error(*error));
  } else {
    // The value is sent as it stands, so it must already be the reply text.
    reply.resolve(std::get<Value>(outcome));
  }
}

// Runs `work` (host, params) on a network lane: every step below waits on the
// network or on the login view. The ticket has a lane of its own, so that a
// dictation never waits behind the pages' other requests.
template <class Work>
void run_signed(CommandCall& call, core::NetworkLane lane, realtime::RealtimeTicketSignedParameters params, Work work) {
  if (call.app->try_state<realtime::LoginSession>() == nullptr) {
    not_built(call);
    return;
  }
  state::App* app = call.app;
  // `work` is copied into the task and runs after this function has returned, so it must not hold
  // references to the caller's locals; the lambdas passed below capture nothing.
  app->runtime().spawn_network(lane, [app, reply = call.reply, params = std::move(params), work]() mutable {
    const realtime::ServiceHost host = app_service_host(*app);
    auto outcome = work(host, params);
    // The type of the outcome picks the error format at compile time: exactly Result<std::string>
    // goes to the common settle, and anything else is taken as a ServiceResult, whose error is
    // sent as JSON.
    if constexpr (std::is_same_v<decltype(outcome), Result<std::string>>) {
      settle(reply, outcome);
    } else {
      settle_service(reply, outcome);
    }
  });
}

}  // namespace

// The functions in the host borrow the app and its state, so a host must not outlive them. They
// read the store each time they are called, so a host already built still sees a changed setting
// or login.
realtime::ServiceHost app_service_host(state::App& app) {
  realtime::ServiceHost host;
  state::AppState& app_state = state::app_state(app);
  host.copy_settings = [&app_state] {
    return app_state.with_store([](state::StoreAccess& access) {
      // Without a local store the defaults are returned, not an error.
      realtime::ServiceSettings settings;
      if (const store::LocalStore* local = store::local_store_of(access)) {
        settings.test_mode_enabled = local->data.settings.test_mode_enabled;
        settings.realtime_server_base_url = local->data.settings.realtime_server_base_url;
        settings.realtime_websocket_url = local->data.settings.realtime_websocket_url;
      }
      return settings;
    });
  };
  host.ensure_device_id = [&app_state]() -> Result<std::string> {
    auto id = app_state.with_store([](state::StoreAccess& access) { return access.ensure_device_id(); });
    if (!id.has_value()) return std::move(id).error();
    // Two layers can fail: the store may report an error, passed on above, or succeed with an
    // empty optional. The second becomes `unavailable`, so callers never get an empty success.
    if (!id.value().has_value()) return make_error(ErrorCode::unavailable, "the store gives no device id");
    return *id.value();
  };
  host.cached_login = [&app_state] {
    return app_state.with_store([](state::StoreAccess& access) {
      const store::LocalStore* local = store::local_store_of(access);
      // Only the presence of the login time counts, not its age; a store that is not loaded reads
      // as signed out.
      return local != nullptr && local->data.login.logged_in_at.has_value();
    });
  };
  host.app_version = [] { return std::string(core::kAppVersion); };
  host.build_vendor = [] { return channel::channel_config().build_vendor; };
  host.screen_text = [&app] { return primary_screen_text(app); };
  host.wall_clock_ms = []() -> std::optional<std::uint64_t> {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which the cast to unsigned would turn into a
    // huge time, so no time is given instead.
    if (since_epoch.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  };
  host.env_sources = [&app] { return env::EnvSources::of_process(app.paths().resource); };
  host.http = &app_state.general_http();
  // Null while the account module is not registered. run_signed has checked for that beforehand,
  // but the signing context command has not.
  host.session = app.try_state<realtime::LoginSession>();
  host.log_info = [](std::string_view line) { core::log_info(kLogTarget, line); };
  host.log_warn = [](std::string_view line) { core::log_warn(kLogTarget, line); };
  return host;
}

void get_realtime_ticket_signing_context_command(CommandCall& call) {
  // No lane and no login session check here, so the call occupies the calling thread until the
  // context is ready.
  settle_service(call.reply, realtime::signing_context_for_ui(app_service_host(*call.app)));
}

void get_realtime_ticket_command(CommandCall& call, realtime::RealtimeTicketSignedParameters params) {
  run_signed(call, core::NetworkLane::speech, std::move(params), [](const realtime::ServiceHost& host, const auto& params) {
    return realtime::get_realtime_ticket(host, params);
  });
}

void get_weekly_usage_command(CommandCall& call, realtime::RealtimeTicketSignedParameters params) {
  run_signed(call, core::NetworkLane::services, std::move(params), [](const realtime::ServiceHost& host, const auto& params) {
    return usage::get_weekly_usage(host, params);
  });
}

void get_speech_statistics_command(CommandCall& call, realtime::RealtimeTicketSignedParameters params) {
  run_signed(call, core::NetworkLane::services, std::move(params), [](const realtime::ServiceHost& host, const auto& params) {
    return usage::get_speech_statistics(host, params);
  });
}

void get_target_languages_command(CommandCall& call, realtime::RealtimeTicketSignedParameters params) {
  run_signed(call, core::NetworkLane::services, std::move(params), [](const realtime::ServiceHost& host, const auto& params) {
    return target_languages::get_target_languages(host, params);
  });
}

}  // namespace velmora::app
