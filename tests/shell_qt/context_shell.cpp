// The Qt shell over the real application context, with all seven windows of the web
// interface: what the end-to-end tests drive over the DevTools port, before the program's own
// start-up creates the auxiliary windows. With --foreign-url it also opens a window labelled
// "login" that shows a page of another origin.
//
// velmora_context_shell [--foreign-url <address>] [--show <label>]... [--only <label>]... [--timing]
//
// --timing prints "window-created <label> <ms>" and "page-load-finished <label> <ms>" lines
// (milliseconds of the system clock) for the benchmarks.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "context/context.h"
#include "shell/qt/qt_shell.h"

namespace {

using namespace velmora;

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

shell::WindowDescription auxiliary(const std::string& label, const std::string& url, const std::string& title,
                                   shell::LogicalSize size, bool transparent) {
  shell::WindowDescription window;
  window.label = label;
  window.url = url;
  window.title = title;
  window.size = size;
  window.visible = false;
  window.decorations = false;
  window.resizable = false;
  window.maximizable = false;
  window.minimizable = false;
  window.transparent = transparent;
  window.skip_taskbar = true;
  window.always_on_top = transparent;
  window.focus_on_show = !transparent;
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  std::string foreign_url;
  std::set<std::string> shown = {"main"};
  bool timing = false;
  std::set<std::string> only;
  for (int index = 1; index < argc; ++index) {
    const std::string flag = argv[index];
    if (flag == "--timing") timing = true;
    if (index + 1 >= argc) continue;
    if (flag == "--foreign-url") foreign_url = argv[++index];
    if (flag == "--show") shown.insert(argv[++index]);
    if (flag == "--only") only.insert(argv[++index]);
  }

  auto built = build_app_context();
  if (!built.has_value()) {
    std::cerr << built.error().message << "\n";
    return 1;
  }
  const context::AppContext context = std::move(built).value();
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);

  shell::QtShellOptions options;
  options.identity = context.identity();
  options.assets = context.assets;
  options.capability = context.capability;
  int qt_argc = 1;
  auto app = shell::make_qt_shell(qt_argc, argv, options);

  std::vector<shell::WindowDescription> windows;
  for (const auto& configured : context.windows) {
    shell::WindowDescription window = configured.window;
    window.decorations = false;  // as the start-up does
    windows.push_back(window);
  }
  windows.push_back(auxiliary("island-notice", "index.html?islandNotice=1", "OrvaneVelmora提示", {420, 120}, true));
  windows.push_back(auxiliary("recorder", "index.html?overlay=1", "OrvaneVelmora录音", {377, 246}, true));
  windows.push_back(auxiliary("hot-word-toast", "index.html?hotWordToast=1", "OrvaneVelmora热词", {377, 246}, true));
  windows.push_back(auxiliary("ask-result", "index.html?askResult=1", "OrvaneVelmora回答", {420, 520}, false));
  windows.push_back(auxiliary("language-picker", "index.html?languagePicker=1", "选择翻译语种", {450, 490}, false));
  if (!foreign_url.empty()) {
    shell::WindowDescription login = auxiliary("login", foreign_url, "login", {480, 640}, false);
    windows.push_back(login);
  }
  for (const auto& window : windows) {
    if (!only.empty() && only.count(window.label) == 0) continue;
    if (auto created = app->create_window(window); !created.has_value()) {
      std::cerr << "cannot create " << window.label << ": " << created.error().message << "\n";
      return 1;
    }
    if (timing) std::cout << "window-created " << window.label << " " << now_ms() << std::endl;
  }

  // Closing a managed window hides it, as the program does.
  app->on_window_event([&app](const shell::WindowEvent& event) {
    if (event.kind == shell::WindowEventKind::close_requested) {
      event.close->prevent();
      (void)app->hide(event.label);
    }
  });
  app->on_page_load([&app, shown, timing](const shell::PageLoadEvent& event) {
    if (event.stage != shell::PageLoadStage::finished) return;
    if (timing) std::cout << "page-load-finished " << event.label << " " << now_ms() << std::endl;
    if (shown.count(event.label) != 0) (void)app->show(event.label);
  });
  app->on_invoke([](shell::Invocation& call) {
    // A stand-in command of the program, so tests can tell a program command from a refusal.
    if (call.command != "e2e_echo") return false;
    json::TokenBuffer tokens = shell::take_argument_tokens(call);
    call.reply.resolve(tokens.syntax_error.has_value() ? "null" : json::value_from_tokens(tokens).dump());
    return true;
  });
  return app->run();
}
