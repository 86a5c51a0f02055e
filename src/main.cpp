// velmora's entry: everything happens in run(); here only the Qt backend of
// the shell and the generated context are chosen, the parts of the program
// that link Qt and the embedded web interface.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/private_files.h"
#include "context/context.h"
#include "crash_reporting/error_reporting.h"
#include "crash_reporting/reporting_settings.h"
#include "app/run.h"
#include "platform/known_folders.h"
#include "shell/display_check.h"
#include "shell/qt/qt_shell.h"

int main(int argc, char** argv) {
  using namespace velmora;
  // Before any thread or the web engine starts: what velmora, Chromium and
  // SQLite create in velmora's folders is then private whatever the umask.
  restrict_process_umask();
  if (auto missing = shell::missing_display(platform::process_environment())) {
    std::fprintf(stderr, "%s\n", missing->c_str());
    return 1;
  }
  app::Platform platform;
  platform.init_error_reporting = []() -> std::shared_ptr<void> {
    auto guard = crash_reporting::init_error_reporting();
    if (!guard) return nullptr;
    return std::make_shared<crash_reporting::ErrorReportingGuard>(std::move(*guard));
  };
  platform.build_app_context = []() -> Result<app::GeneratedContext> {
    auto built = build_app_context();
    if (!built.has_value()) return built.error();
    const context::AppContext& context = built.value();
    app::GeneratedContext generated{context.identity(), {}, context.assets, context.capability};
    for (const auto& configured : context.windows) generated.windows.push_back(configured.window);
    return generated;
  };
  platform.make_shell = [&argc, argv](const app::ShellRequest& request) {
    // Chromium will not start as root with its sandbox on.
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    // Until Qt has its own connection, so that the probe's is never the server's last client.
    const auto display = platform::process_environment()("DISPLAY");
    const shell::XConnectionHold hold(display.value_or(""));
    // A display without a GPU (Xvfb, a VNC server): Qt's OpenGL set-up there only slows the
    // first window down, and the pages paint the same in software.
    for (const auto& [name, value] :
         shell::software_rendering_settings(platform::process_environment(), shell::probe_x_direct_rendering)) {
      ::setenv(name.c_str(), value.c_str(), 0);
    }
    shell::QtShellOptions options;
    options.identity = request.identity;
    options.assets = request.assets;
    options.capability = request.capability;
    options.web_data_dir = request.web_data_dir;
    options.instance = request.instance;
    options.error_report_dsn = crash_reporting::report_dsn_override().value_or("");
    return shell::make_qt_shell(argc, argv, std::move(options));
  };
  return app::run(argc, argv, platform);
}
