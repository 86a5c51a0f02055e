// velmora's entry: claim the single instance, build the Qt shell over the
// embedded web interface, create the configured windows and run.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app_context.h"
#include "shell/paths.h"
#include "shell/qt/qt_shell.h"
#include "shell/single_instance.h"

namespace {

void show_main(velmora::shell::Shell& shell) {
  (void)shell.show("main");
  (void)shell.unminimize("main");
  (void)shell.set_focus("main");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;

  std::vector<std::string> args(argv + 1, argv + argc);
  std::error_code ignored;
  const std::string cwd = std::filesystem::current_path(ignored).string();

  shell::SingleInstance instance(shell::SingleInstance::default_directory(), app_identity().identifier);
  auto role = instance.claim(args, cwd);
  if (!role.has_value()) {
    std::cerr << "velmora: single-instance check failed, starting anyway: " << role.error().message << "\n";
  } else if (role.value() == shell::InstanceRole::handed_over) {
    return 0;
  }

  auto executable = shell::current_executable();
  auto paths = shell::resolve_app_paths(app_identity().identifier, shell::process_environment(),
                                        executable.has_value() ? executable.value() : std::filesystem::path(argv[0]));
  if (!paths.has_value()) {
    std::cerr << "velmora: " << paths.error().message << "\n";
    return 1;
  }

  // Chromium will not start as root with its sandbox on.
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);

  shell::QtShellOptions options;
  options.identity = app_identity();
  options.assets = shell::velmora_assets();
  options.web_data_dir = (paths.value().app_data / "webview").string();
  options.instance = &instance;
  auto app = shell::make_qt_shell(argc, argv, options);

  for (auto description : configured_windows()) {
    // Every window draws its own title bar in the page.
    description.decorations = false;
    if (auto created = app->create_window(description); !created.has_value()) {
      std::cerr << "velmora: cannot create window " << description.label << ": " << created.error().message << "\n";
      return 1;
    }
  }

  app->on_page_load([&app](const shell::PageLoadEvent& event) {
    if (event.label == "main" && event.stage == shell::PageLoadStage::finished) show_main(*app);
  });
  app->on_window_event([&app](const shell::WindowEvent& event) {
    if (event.kind == shell::WindowEventKind::close_requested && event.label == "main") app->exit(0);
  });
  instance.set_handler([&app](const shell::SecondStart&) { app->post([&app] { show_main(*app); }); });

  int code = app->run();
  instance.set_handler(nullptr);
  return code;
}
