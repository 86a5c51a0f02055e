// The command table's own cost: one sync command with a small argument
// object, dispatched in-process over the headless shell (name lookup, one
// parse of the arguments, typed reading, the body, the settled reply).
// Prints "name value unit" lines.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app_exit/app_exit.h"
#include "app/commands.h"
#include "core/runtime.h"
#include "shell/headless_shell.h"
#include "state/registry.h"

int main() {
  using namespace velmora;
  using clock = std::chrono::steady_clock;

  core::Runtime runtime(core::RuntimeOptions{1, 1});
  shell::HeadlessShell shell;
  state::App app(runtime, platform::AppPaths{}, {"bench_dispatch"});
  app.attach_shell(shell);
  app.manage(std::make_shared<app_exit::AppExitState>());
  shell.on_invoke([&app](shell::Invocation& invocation) { return app::invoke_handler(app, invocation); });
  shell::WindowDescription main;
  main.label = "main";
  main.visible = false;
  (void)shell.create_window(main);
  shell.run_pending();

  const std::string args = R"({"requestId":"5f0c8a9e-3b1d-4c2a-9e7f-1a2b3c4d5e6f","extra":{"n":1,"s":"text"}})";
  constexpr int kWarmUp = 2'000;
  constexpr int kSamples = 50'000;
  std::vector<double> micros;
  micros.reserve(kSamples);
  for (int index = 0; index < kWarmUp + kSamples; ++index) {
    const auto started = clock::now();
    auto record = shell.invoke("main", "acknowledge_app_exit", args);
    const auto took = clock::now() - started;
    if (!record->settled || !record->ok) {
      std::fprintf(stderr, "bench_dispatch: the call did not resolve: %s\n", record->json.c_str());
      return 1;
    }
    if (index >= kWarmUp) micros.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("dispatch_sync_small_args_median %.3f us\n", micros[micros.size() / 2]);
  std::printf("dispatch_sync_small_args_p99 %.3f us\n", micros[micros.size() * 99 / 100]);
  return 0;
}
