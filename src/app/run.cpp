#include "app/run.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "app_exit/app_exit.h"
#include "app/commands.h"
#include "app/setup.h"
#include "common/private_files.h"
#include "platform/child_process.h"
#include "core/log.h"
#include "startup/startup.h"
#include "state/launch.h"
#include "telemetry/system_info.h"
#include "window_lifecycle/window_lifecycle.h"

namespace velmora::app {
namespace {

// The system asking the program to end (SIGTERM at log-out, SIGINT from a
// terminal) is an exit request like any other: it goes through the exit
// handshake. The signal handler only writes a byte; a thread turns it into
// the request.
class TerminationWatch {
 public:
  explicit TerminationWatch(shell::Shell& shell) {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    write_fd_.store(fds_[1]);
    struct sigaction action {};
    action.sa_handler = [](int) {
      const int fd = write_fd_.load();
      if (fd < 0) return;
      const int saved = errno;
      const char byte = 1;
      (void)!::write(fd, &byte, 1);
      errno = saved;
    };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, &previous_term_);
    ::sigaction(SIGINT, &action, &previous_int_);
    watcher_ = std::thread([this, &shell] {
      ::pthread_setname_np(::pthread_self(), "velmora-signals");
      pollfd wanted{fds_[0], POLLIN, 0};
      while (true) {
        if (::poll(&wanted, 1, -1) < 0 && errno != EINTR) return;
        char byte = 0;
        const ssize_t got = ::read(fds_[0], &byte, 1);
        if (got == 0) return;  // write end closed: the program is ending
        if (got < 0) continue;
        if (byte == 1) shell.exit(0);
        if (byte == 0) return;
      }
    });
  }

  ~TerminationWatch() {
    if (!watcher_.joinable()) return;
    ::sigaction(SIGTERM, &previous_term_, nullptr);
    ::sigaction(SIGINT, &previous_int_, nullptr);
    write_fd_.store(-1);
    const char stop = 0;
    (void)!::write(fds_[1], &stop, 1);
    watcher_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

 private:
  static inline std::atomic<int> write_fd_{-1};
  int fds_[2] = {-1, -1};
  struct sigaction previous_term_ {};
  struct sigaction previous_int_ {};
  std::thread watcher_;
};

[[noreturn]] void build_failed(const std::string& error) {
  core::stop_process("error while building the application: " + error);
}

// After the event loop, how long the threads that set-up started have to end
// (a capture's last frames, the mute's restore, the helper's stop), and then
// the runtime's work (a request is cut short; an insertion under way ends by
// its own deadlines).
constexpr std::chrono::seconds kThreadStopBound{5};
constexpr std::chrono::seconds kRuntimeStopGrace{5};
// How long a start made during a quit waits for this program to end: the
// handshake, both bounds above and the shell's own end.
constexpr std::chrono::milliseconds kQuitBound =
    app_exit::kHandshakeTimeout + kThreadStopBound + kRuntimeStopGrace + std::chrono::seconds(3);

// Work still running would go on inside the states, the runtime and the shell
// if they were destroyed: the process ends here instead, as it would have at
// the exit anyway.
[[noreturn]] void end_with_work_running(int code) {
  core::log_error("velmora_lib", "[exit] work still running at the end; the process ends without waiting for it");
  core::close_log();
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

void disable_configured_frames(std::vector<shell::WindowDescription>& windows) {
  for (auto& description : windows) {
    if (description.label == "main" || description.label == "settings") description.decorations = false;
  }
}

void attach_handlers(state::App& app, const Services& services, shell::SingleInstance* instance) {
  auto& shell = app.shell();
  shell.on_page_load(
      [&services](const shell::PageLoadEvent& event) { window_lifecycle::handle_page_load(services.windows, event); });
  shell.on_window_event([&app, &services](const shell::WindowEvent& event) {
    window_lifecycle::handle_window_event(app, services.windows, event);
  });
  shell.on_invoke([&app](shell::Invocation& invocation) { return invoke_handler(app, invocation); });
  shell.on_exit_requested([&app, &services, instance](shell::ExitRequest& request) {
    app_exit::handle_exit_requested(app, services.exit, request);
    // An exit under way has no way back: a start made now is the program
    // once this one has gone, not a window of this one.
    if (instance != nullptr && app.state<app_exit::AppExitState>().phase() != app_exit::AppExitState::Phase::idle) {
      instance->begin_quitting();
    }
  });
}

int run(int argc, char** argv, const Platform& platform) {
  std::vector<std::string> args(argv, argv + argc);
  state::set_process_arguments(args);
  const std::shared_ptr<void> error_reporting =
      platform.init_error_reporting ? platform.init_error_reporting() : nullptr;
  startup::mark_startup_phase("process-entry");

  auto built = platform.build_app_context();
  if (!built.has_value()) core::stop_process(built.error().message);
  GeneratedContext context = std::move(built).value();
  startup::mark_startup_phase("context-ready");
  disable_configured_frames(context.windows);

  auto executable = platform::current_executable();
  auto paths = platform::resolve_app_paths(context.identity.identifier, platform::process_environment(),
                                        executable.has_value() ? executable.value() : std::filesystem::path(args[0]));
  if (!paths.has_value()) build_failed(paths.error().message);
  // Made private before anything is written there (folders of an earlier
  // version may still be open to every local user).
  for (const auto& folder : {paths.value().app_data, paths.value().app_log, paths.value().app_cache}) {
    if (auto made = create_private_folder(folder); !made.has_value())
      std::fprintf(stderr, "velmora: %s\n", made.error().message.c_str());
  }

  // Made before everything else it guards, so that its lock is given back
  // last: a start that waited for this program to end finds it gone.
  shell::SingleInstance instance(shell::SingleInstance::default_directory(), context.identity.identifier);
  instance.set_quit_wait(kQuitBound);
  core::Runtime runtime;
  state::App app(runtime, paths.value(), args);
  const Services services = platform.services(app);
  app.manage(std::make_shared<app_exit::AppExitState>());
  app.manage(std::make_shared<telemetry::SystemInfoSource>(platform::system_process_starter()));
  services.register_startup_visibility(app, state::launched_by_autostart(args));

  // A second start hands its arguments to the running program and ends.
  std::error_code ignored;
  const std::string cwd = std::filesystem::current_path(ignored).string();
  auto role = instance.claim({args.begin() + 1, args.end()}, cwd);
  if (!role.has_value() && role.error().code == ErrorCode::unavailable) {
    // The first instance holds the lock: a second one would fight it for
    // the store and the shortcuts.
    std::fprintf(stderr, "velmora: %s\n", role.error().message.c_str());
    return 1;
  }
  if (!role.has_value()) {
    std::fprintf(stderr, "velmora: single-instance check failed, starting anyway: %s\n", role.error().message.c_str());
  } else if (role.value() == shell::InstanceRole::handed_over) {
    return 0;
  }
  services.install_autostart_facility(app);

  std::unique_ptr<shell::Shell> shell = platform.make_shell(
      {context.identity, context.assets, context.capability, (app.paths().app_data / "webview").string(), &instance});
  app.attach_shell(*shell);
  // The opener lives in the shell: installed as soon as there is one.
  services.install_opener(app);
  attach_handlers(app, services, &instance);
  instance.set_handler([&app, &services](const shell::SecondStart& start) {
    app.shell().post([&services, start] { window_lifecycle::on_second_instance(services.windows, start.args, start.cwd); });
  });

  for (const auto& description : context.windows) {
    if (auto created = shell->create_window(description); !created.has_value()) build_failed(created.error().message);
  }
  if (auto setup = setup_app(app, services); !setup.has_value()) build_failed(setup.error().message);

  int code = 0;
  {
    TerminationWatch termination(*shell);
    code = shell->run();
  }
  instance.begin_quitting();
  instance.set_handler(nullptr);
  // No thread may run inside what is destroyed below: the ones that set-up
  // started are joined first (they still reach the shell), then the runtime's.
  bool ended = services.stop_threads ? services.stop_threads(app, std::chrono::steady_clock::now() + kThreadStopBound)
                                     : true;
  ended = runtime.stop(kRuntimeStopGrace) && ended;
  if (!ended) end_with_work_running(code);
  shell.reset();
  core::close_log();
  return code;
}

}  // namespace velmora::app
