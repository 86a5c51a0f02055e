#include "app/campaign_commands.h"

#include <chrono>

#include "app/service_commands.h"
#include "app/services.h"
#include "campaigns/campaigns.h"
#include "realtime/realtime_service.h"
#include "state/app_state.h"

namespace velmora::lib {

namespace {

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<void> open_link(state::App& app, const std::string& url) { return app.shell().open_url(url); }

void get_homepage_activity_command(CommandCall& call) {
  state::App* app = call.app;
  // The request waits on the network: it runs on the blocking pool, and
  // holds no lock while it does (the settings are copied first).
  app->runtime().spawn_blocking([app, reply = call.reply]() mutable {
    auto config = realtime::current_server_config(app_service_host(*app));
    if (!config.has_value()) {
      reply.resolve("null");
      return;
    }
    const auto label = campaigns::environment_label(config.value().profile == env::ServerProfile::prod);
    const auto activity = campaigns::get_homepage_activity(state::app_state(*app).general_http(),
                                                           campaigns::runtime_store_base(label), now_unix_ms());
    reply.resolve(activity ? campaigns::homepage_activity_json(*activity) : "null");
  });
}

void open_homepage_activity_link_command(CommandCall& call, std::string url) {
  state::App& app = *call.app;
  auto opened = campaigns::open_activity_link(url, [&app](const std::string& link) { return open_link(app, link); });
  if (opened.has_value()) {
    call.resolve("null");
  } else {
    call.reply.reject_message(opened.error().message);
  }
}

}  // namespace velmora::lib
