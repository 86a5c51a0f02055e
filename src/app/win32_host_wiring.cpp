#include "app/win32_host_wiring.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/dictation_commands.h"
#include "commands/dictation_control.h"
#include "core/log.h"
#include "text_input/foreground_target.h"

namespace velmora::app {
namespace {

// The Win32 host and the foreground tracker's thread.
struct Win32HostState {
  static constexpr std::string_view kStateName = "velmora_lib::text_input::Win32HostState";
  explicit Win32HostState(std::filesystem::path program) : host(helper_starter(), std::move(program)) {}
  // An exit that skipped the exit request still stops the tracker.
  ~Win32HostState() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    tracker_stop.request_stop();
    wake.notify_all();
    if (tracker.joinable()) tracker.join();
  }
  platform::Win32Host host;
  std::mutex mutex;
  // The tracker reads the shell: it is stopped and joined at the exit
  // request, before the shell and the state go away.
  std::condition_variable wake;
  bool stopping = false;
  // Cuts the tracker's request to the host under way: a host that stopped
  // answering must not hold the stop.
  std::stop_source tracker_stop;
  std::atomic<bool> tracker_done{false};
  std::thread tracker;
};

Win32HostState& win32_host_state(state::App& app) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto* state = app.try_state<Win32HostState>()) return *state;
  return app.manage(std::make_shared<Win32HostState>(app.paths().resource / "velmora_win32_host.exe"));
}

text_input::ForegroundSource foreground_source(state::App& app, platform::Win32Host& host,
                                               std::stop_token stop = {}) {
  text_input::ForegroundSource source;
  // One of ours has the focus. Asked as a dictation starts and as its text
  // is written back, on threads that must not wait for the main one.
  source.own_window_active = [&app] { return app.shell().foreground_window() != 0; };
  source.foreground_window = [&host, stop] { return host.foreground_window(stop); };
  source.image_path = [&host, stop](std::uint32_t pid) { return host.image_path(pid, stop); };
  return source;
}

}  // namespace

namespace {

platform::WineSettings wine_settings() {
  platform::WineSettings settings;
  if (const char* command = std::getenv("VELMORA_WINE_COMMAND"); command != nullptr && *command != '\0') {
    settings.wine_command = command;
  }
  if (const char* prefix = std::getenv("VELMORA_WINE_PREFIX"); prefix != nullptr) settings.prefix = prefix;
  return settings;
}

}  // namespace

platform::ProcessStarter& helper_starter() {
  static platform::WineStarter starter(wine_settings());
  return starter;
}

std::shared_ptr<platform::Win32Host> shared_win32_host(state::App& app) {
  (void)win32_host_state(app);  // made and registered on first use
  // The host is a member of its registered state: the pointer shares the state.
  auto owner = app.shared_state<Win32HostState>();
  return std::shared_ptr<platform::Win32Host>(owner, &owner->host);
}

std::string capture_foreground_application(state::App& app) {
  return text_input::capture_foreground_target(foreground_source(app, win32_host_state(app).host));
}

void start_foreground_application_tracker(state::App& app) {
  auto& state = win32_host_state(app);
  state.tracker = std::thread([&app, &state] {
    auto& control = register_dictation_control(app);
    text_input::TrackerNeighbours neighbours;
    neighbours.recorder_status = [&control] {
      return control.with_session([](commands::DictationSession& s) { return s.status; });
    };
    neighbours.store_last_external_application = [&control](const std::string& name) {
      control.with_session([&name](commands::DictationSession& s) { s.last_external_app_id = name; });
    };
    neighbours.sleep_for = [&state](std::chrono::milliseconds interval) {
      std::unique_lock lock(state.mutex);
      return !state.wake.wait_for(lock, interval, [&state] { return state.stopping; });
    };
    text_input::track_foreground_application(foreground_source(app, state.host, state.tracker_stop.get_token()),
                                             neighbours);
    state.tracker_done = true;
  });
}

bool stop_foreground_application_tracker(state::App& app, std::chrono::steady_clock::time_point deadline) {
  auto* state = app.try_state<Win32HostState>();
  if (state == nullptr) return true;
  {
    std::lock_guard lock(state->mutex);
    state->stopping = true;
  }
  state->tracker_stop.request_stop();
  state->wake.notify_all();
  if (!state->tracker.joinable()) return true;
  // The tracker may be inside a window read, which the main thread (here)
  // must carry out before the tracker sees that it should stop.
  app.shell().serve_until(
      [state, deadline] { return state->tracker_done.load() || std::chrono::steady_clock::now() >= deadline; });
  if (!state->tracker_done.load()) {
    core::log_warn("velmora_lib::text_input", "[foreground] the tracker did not stop in time");
    return false;
  }
  state->tracker.join();
  return true;
}

std::uint64_t foreground_window_handle(state::App& app) {
  auto front = win32_host_state(app).host.foreground_window();
  if (!front.has_value() || !front.value().has_value()) return 0;
  return front.value()->window;
}

}  // namespace velmora::app
