// What this build does not do yet, in one place: the setup steps of the
// default services that log "[setup] not available yet: ..." on a start over
// the headless shell, and the command rows that answer "not available in this
// build". A commit that builds one of them takes it off these lists.

#include <gtest/gtest.h>

#include <cstdlib>

#include <set>
#include <string>

#include "app/commands.h"
#include "app/services.h"
#include "app/setup.h"
#include "tests/support/core_test_support.h"

namespace {

using namespace velmora;

std::set<std::string> not_available_services(const core_test::LogCapture& log) {
  constexpr std::string_view marker = "[setup] not available yet: ";
  std::set<std::string> services;
  for (const auto& line : log.lines()) {
    const auto at = line.find(marker);
    if (at == std::string::npos) continue;
    std::string service = line.substr(at + marker.size());
    while (!service.empty() && (service.back() == '\n' || service.back() == '\r')) service.pop_back();
    services.insert(service);
  }
  return services;
}

TEST(DefaultServices, OnTheHeadlessShell_LeaveExactlyTheseServicesUnbuilt) {
  core_test::LogCapture log;
  core_test::CoreApp core;
  core.add_window("main");
  core.add_window("settings");
  app::Services services = app::default_services(core.app);
  // The capture stays the log facility; the channel cell is set once per
  // process, and other tests of this program may have set it.
  services.install_log_facility = [](state::App&) -> Result<void> { return {}; };
  services.load_channel_config = [](state::App&) -> Result<app::ChannelSummary> {
    return app::ChannelSummary{"direct", "direct"};
  };
  services.register_startup_visibility(core.app, false);
  services.install_autostart_facility(core.app);
  services.install_opener(core.app);
  // The start-up prewarm asks the account service: a closed local port here.
  ::setenv("VITE_TARN_URL", "http://127.0.0.1:9", 1);
  auto setup = app::setup_app(core.app, services);
  ASSERT_TRUE(setup.has_value()) << setup.error().message;
  // The prewarm runs on the runtime and needs the main thread for the login cookies.
  EXPECT_TRUE(core_test::wait_until([&] {
    core.shell.run_pending();
    return log.has("[account][session-restore] trigger=startup-prewarm status=");
  }, std::chrono::seconds(10)));
  ::unsetenv("VITE_TARN_URL");
  // What the windows and the exit handshake ask of neighbours.
  services.windows.release_capture_on_blur("main", "blur");
  (void)services.windows.resize_embedded_login_view();
  services.exit.stop_all_native_captures(nullptr);
  services.exit.stop_native_helper();
  services.exit.stop_correction_outbox();
  auto layout = services.windows.apply_main_window_layout(false);
  EXPECT_TRUE(layout.has_value()) << layout.error().message;

  EXPECT_EQ(not_available_services(log), (std::set<std::string>{
  }));
}

TEST(CommandTable, LeavesExactlyTheseRowsUnbuilt) {
  std::set<std::string> unbuilt;
  for (const auto& row : app::command_table()) {
    if (!row.built) unbuilt.insert(std::string(row.name));
  }
  EXPECT_EQ(unbuilt, (std::set<std::string>{
  }));
}

}  // namespace
