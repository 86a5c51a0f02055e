#include "app/update_commands.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/command_tasks.h"
#include "app/service_commands.h"
#include "channel/channel.h"
#include "common/text.h"
#include "core/build_info.h"
#include "core/log.h"
#include "platform/installer_launcher.h"
#include "realtime/realtime_service.h"
#include "state/app_state.h"
#include "updates/build_keys.h"
#include "updates/update_road.h"

namespace velmora::app {
namespace {

constexpr std::string_view kUpdatesTarget = "velmora_lib::updates";
constexpr std::string_view kFallbackTarget = "velmora_lib::update_fallback";

// What the commands need beside PendingUpdate, registered with it.
struct UpdateWiring {
  static constexpr std::string_view kStateName = "velmora_lib::updates::UpdateWiring";
  ReconcileUpdateNotice reconcile;
  std::unique_ptr<platform::InstallerLauncher> launcher;
};

// VELMORA_INSTALLER_RUNNER names a program that is handed the installer in
// place of Wine (the end-to-end tests' stand-in installer).
std::unique_ptr<platform::InstallerLauncher> make_launcher() {
  const char* runner = std::getenv("VELMORA_INSTALLER_RUNNER");
  return platform::make_installer_launcher(runner != nullptr ? std::filesystem::path(runner) : std::filesystem::path());
}

updates::UpdatesHost app_updates_host(state::App& app) {
  updates::UpdatesHost host;
  const channel::ChannelConfig config = channel::channel_config();
  host.update_track = config.update_track;
  host.builtin_gray_endpoint = channel::default_channel_config().update_endpoint_url;
  state::AppState& app_state = state::app_state(app);
  host.read_identity = [&app_state]() -> Result<updates::UpdateIdentity> {
    return app_state.with_store([](state::StoreAccess& store) -> Result<updates::UpdateIdentity> {
      auto id = store.ensure_device_id();
      if (!id.has_value()) return std::move(id).error();
      if (!id.value().has_value()) return make_error(ErrorCode::unavailable, "the store gives no device id");
      const state::StoredLoginFacts login = store.login();
      return updates::UpdateIdentity{*id.value(), updates::UpdateLogin{login.logged_in, login.user_id}};
    });
  };
  host.signing_context_fields = [&app](std::string_view device_id) {
    return realtime::signing_context_query_fields(app_service_host(app), device_id);
  };
  host.now_ms = []() -> std::optional<std::int64_t> {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  };
  host.signing_key = updates::build_signing_key();
  host.app_version = std::string(core::kAppVersion);
  host.updater = app.try_state<updates::UpdaterComponent>();
  host.runtime = &app.runtime();
  auto* wiring = app.try_state<UpdateWiring>();
  host.reconcile_update_notice = [&app, wiring](const std::optional<std::string>& version) {
    if (wiring != nullptr && wiring->reconcile) wiring->reconcile(app, version);
  };
  host.log_fallback_warning = [](std::string_view line) { core::log_warn(kFallbackTarget, line); };
  host.install.install_mode = "passive";
  host.install.own_arguments.assign(app.args().size() > 1 ? app.args().begin() + 1 : app.args().end(),
                                    app.args().end());
  host.install.launcher = wiring != nullptr ? wiring->launcher.get() : nullptr;
  // Ends at once, without the exit handshake: the installer replaces this
  // program's files and must not find it still running.
  host.install.exit_process = [](int code) { std::_Exit(code); };
  return host;
}

}  // namespace

Result<void> setup_updater(state::App& app, const std::string& public_key, ReconcileUpdateNotice reconcile) {
  const std::string key(text::trim_white_space(public_key));
  std::optional<std::string> endpoint;
  if (!key.empty()) {
    // Like the application state's clients: a check or a download under way
    // at the runtime's stop ends then, whichever thread it runs on.
    updates::UpdaterNetwork network;
    network.client.cancel = app.runtime().stop_token();
    auto component = updates::UpdaterComponent::create(key, std::string(core::kAppVersion), std::move(network));
    if (!component.has_value()) return std::move(component).error();
    app.manage(std::make_shared<updates::UpdaterComponent>(std::move(component).value()));
    endpoint = channel::channel_config().update_endpoint_url;
  } else {
    core::log_warn(kUpdatesTarget, "app updater is disabled because VELMORA_UPDATER_PUBLIC_KEY was not set at build time");
  }
  auto wiring = std::make_shared<UpdateWiring>();
  wiring->reconcile = std::move(reconcile);
  wiring->launcher = make_launcher();
  app.manage(std::move(wiring));
  app.manage(std::make_shared<updates::PendingUpdate>(std::move(endpoint)));
  return {};
}

// Both wait on the update service (a check, or a download without an overall
// limit): on the updates lane. The check's own request runs on the services
// lane, so the two never wait for a thread of the same lane.
void check_for_update_command(CommandCall& call, updates::UpdateCheckEntry entry) {
  answer_from_network_lane(call, core::NetworkLane::updates, [entry](state::App& app) -> Result<std::string> {
    return updates::check_for_update(app_updates_host(app), app.state<updates::PendingUpdate>(), entry);
  });
}

void install_update_command(CommandCall& call, std::optional<std::string> offer_id, shell::ChannelSender on_event) {
  answer_from_network_lane(call, core::NetworkLane::updates, [offer_id = std::move(offer_id), on_event](state::App& app) mutable
                                                            -> Result<std::string> {
    auto events = [&on_event](const std::string& event) { (void)on_event.send(event); };
    auto installed =
        updates::install_update(app_updates_host(app), app.state<updates::PendingUpdate>(), offer_id, events);
    if (!installed.has_value()) return std::move(installed).error();
    return std::string("null");
  });
}

}  // namespace velmora::app
