#include "app/native_helper_wiring.h"
#include "app/island_wiring.h"
#include "app/account_wiring.h"

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/log.h"
#include "crash_reporting/native_crash.h"
#include "app/dictation_commands.h"
#include "app/personalization_wiring.h"
#include "app/services.h"
#include "native_helper/commands.h"
#include "native_helper/native_helper.h"
#include "state/app_state.h"
#include "platform/known_folders.h"
#include "platform/win32_host.h"
#include "records/dictation_settings.h"
#include "text_input/foreground_target.h"

namespace velmora::app {
namespace {

// The Win32 host and the foreground tracker's thread.
struct Win32HostState {
  static constexpr std::string_view kStateName = "velmora_lib::text_input::Win32HostState";
  explicit Win32HostState(std::filesystem::path program) : host(helper_starter_ref(), std::move(program)) {}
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
  static platform::ProcessStarter& helper_starter_ref();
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

class ChildCommandEnvironment final : public crash_reporting::CommandEnvironment {
 public:
  explicit ChildCommandEnvironment(platform::ChildCommand& command) : command_(command) {}
  void set(const std::string& name, const std::string& value) override { command_.set_environment(name, value); }
  void remove(const std::string& name) override { command_.remove_environment(name); }

 private:
  platform::ChildCommand& command_;
};

platform::WineSettings wine_settings() {
  platform::WineSettings settings;
  if (const char* command = std::getenv("VELMORA_WINE_COMMAND"); command != nullptr && *command != '\0') {
    settings.wine_command = command;
  }
  if (const char* prefix = std::getenv("VELMORA_WINE_PREFIX"); prefix != nullptr) settings.prefix = prefix;
  return settings;
}

platform::ProcessStarter& helper_starter() {
  static platform::WineStarter starter(wine_settings());
  return starter;
}

platform::ProcessStarter& Win32HostState::helper_starter_ref() { return helper_starter(); }

Win32HostState& win32_host_state(state::App& app) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto* state = app.try_state<Win32HostState>()) return *state;
  return app.manage(std::make_shared<Win32HostState>(app.paths().resource / "velmora_win32_host.exe"));
}

struct InsertionState {
  static constexpr std::string_view kStateName = "velmora_lib::mirelle::InsertionState";
  explicit InsertionState(std::shared_ptr<Win32HostState> host) : host(std::move(host)) {}
  // A prepared worker's cancel event is closed through the host, so the host
  // lives at least as long as the worker.
  std::shared_ptr<Win32HostState> host;
  mirelle::InsertionLock lock;
  mirelle::PreparedWorker prepared;
};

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

records::AssistantMode dictation_mode(native_helper::HotkeyMode mode) {
  switch (mode) {
    case native_helper::HotkeyMode::translate: return records::AssistantMode::translate;
    case native_helper::HotkeyMode::ask: return records::AssistantMode::ask;
    case native_helper::HotkeyMode::dictate: break;
  }
  return records::AssistantMode::dictate;
}

}  // namespace

Result<void> set_helper_crash_environment(state::App& app, platform::ChildCommand& command) {
  // The same places velmora's own crash reporting found the SDK in.
  crash_reporting::SdkLocations locations;
  locations.resource_dir = app.paths().resource;
  if (auto executable = platform::current_executable(); executable.has_value()) {
    locations.executable_dir = executable.value().parent_path();
  }
  locations.cache_dir = app.paths().app_cache;
  ChildCommandEnvironment environment(command);
  // Without velmora's own reporting running, the helper runs without it.
  const auto* running = app.try_state<crash_reporting::NativeCrashReporting>();
  return crash_reporting::hotkey_helper_crash_env(locations, running == nullptr ? nullptr : &running->handle(),
                                                  environment);
}

// The trigger line carries the application in front, the handle of the
// window that will receive the text and that window's centre. The start
// times the press from when it hears of it: the handle is no moment.
commands::StartInputs trigger_details(const native_helper::HotkeyLine& trigger) {
  commands::StartInputs details;
  details.reported_target = trigger.application;
  details.target_centre = trigger.point;
  return details;
}

namespace {

native_helper::HelperNeighbours program_neighbours(state::App& app, commands::DictationControl& control) {
  using native_helper::HelperNeighbours;
  HelperNeighbours n;
  n.resource_directory = [&app]() -> Result<std::filesystem::path> { return app.paths().resource; };
  n.emit_all = [&app](const std::string& event, const std::string& payload) { app.shell().emit_all(event, payload); };
  n.hotkey_helper_crash_env = [&app](platform::ChildCommand& command) {
    return set_helper_crash_environment(app, command);
  };
  n.emit_app_notice_text = [&control](const std::string& text) { control.emit_app_notice(text); };
  n.handle_hotkey_trigger = [&control](const native_helper::HotkeyLine& trigger) {
    control.handle_hotkey_trigger(dictation_mode(trigger.mode), trigger_details(trigger));
  };
  n.cancel_dictation_from_helper = [&control] { control.cancel_dictation_from_helper(); };
  n.schedule_paste_recovery = [&control] { control.schedule_paste_recovery(); };
  n.start_typing_hint_check = [&app] { start_typing_hint_check(app); };
  n.enqueue_correction_job = [&app](const native_helper::ReportedCorrection& reported) -> Result<void> {
    // The helper stamps the edit with its own clock; a time before the
    // epoch cannot be queued.
    if (reported.edit_finished_at < 0) return make_error(ErrorCode::invalid_argument, "纠错完成时间无效。");
    return enqueue_correction_job(app, {reported.generation_id, reported.operation_type, reported.original_text,
                                        reported.edited_text, static_cast<std::uint64_t>(reported.edit_finished_at)});
  };
  n.onboarding_active = [&control] {
    return control.with_session([](commands::DictationSession& s) { return s.onboarding_active; });
  };
  n.hotkey_capture_active = [&control] {
    return control.with_session([](commands::DictationSession& s) { return s.hotkey_capture_active; });
  };
  n.signed_in = [&app] {
    return state::app_state(app).with_store([](const state::StoreAccess& store) { return store.login().logged_in; });
  };
  n.session_verified = [&app] {
    return state::app_state(app).session_status() == state::LoginSessionStatus::verified;
  };
  n.recorder_active = [&control] { return control.recorder_active(); };
  n.shortcut_lists = [&app] {
    auto json = state::app_state(app).with_store([](const state::StoreAccess& store) { return store.settings_json(); });
    std::pair<std::vector<std::string>, std::vector<std::string>> lists;
    if (!json.has_value()) return lists;
    auto settings = records::read_dictation_settings_json(json.value());
    if (!settings.has_value()) return lists;
    lists.first = settings.value().polish_hotkeys;
    lists.second = settings.value().translate_hotkeys;
    return lists;
  };
  n.with_tracked_correction = [&control](const std::function<void(native_helper::TrackedCorrection&)>& work) {
    control.with_session([&work](commands::DictationSession& s) { work(s.tracked_correction); });
  };
  return n;
}

}  // namespace

// Dictation control is registered first: the helper's reader calls it.
void register_native_helper_state(state::App& app) {
  auto& control = register_dictation_control(app);
  app.manage(std::make_shared<native_helper::NativeHelper>(program_neighbours(app, control), helper_starter()));
}

void start_native_helper_early(state::App& app) {
  auto* helper = app.try_state<native_helper::NativeHelper>();
  if (helper == nullptr) return;
  helper->hold_lines();
  if (!helper->run_in_background([helper] { (void)helper->spawn(); })) helper->open_lines();
}

void ensure_native_helper_at_startup(state::App& app, bool logged_in) {
  auto* helper = app.try_state<native_helper::NativeHelper>();
  if (helper == nullptr) {
    ensure_native_helper_for_login(app, logged_in);
    return;
  }
  const bool queued = helper->run_in_background([&app, helper, logged_in] {
    ensure_native_helper_for_login(app, logged_in);
    helper->open_lines();
  });
  // Without a thread the shortcuts are bound here, as the start did before.
  if (!queued) {
    helper->open_lines();
    ensure_native_helper_for_login(app, logged_in);
  }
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
      return static_cast<int>(control.with_session([](commands::DictationSession& s) { return s.status; }));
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

namespace {

InsertionState& insertion_state(state::App& app) {
  static std::mutex mutex;
  (void)win32_host_state(app);  // registered first: the insertion state shares it
  std::lock_guard lock(mutex);
  if (auto* insertion = app.try_state<InsertionState>()) return *insertion;
  return app.manage(std::make_shared<InsertionState>(app.shared_state<Win32HostState>()));
}

mirelle::InsertionNeighbours insertion_neighbours(state::App& app, InsertionState& insertion) {
  auto& host = insertion.host->host;
  mirelle::InsertionNeighbours n;
  n.prepared = &insertion.prepared;
  n.resource_directory = [&app]() -> Result<std::filesystem::path> { return app.paths().resource; };
  n.starter = &helper_starter();
  mirelle::use_win32_host(n, host);
  // velmora's windows are not Win32 windows: none can be the target.
  n.recorder_window_handle = [] { return std::optional<std::uint64_t>(); };
  n.current_session = [&app] {
    return register_dictation_control(app).with_session(
        [](commands::DictationSession& s) { return std::pair{s.trace_id, static_cast<int>(s.status)}; });
  };
  n.emit_paste_dispatched = [&app](const std::string& payload) {
    return app.shell().emit_to("recorder", "dictation:paste-dispatched", payload);
  };
  n.send_correction_paste_dispatched = [&app](const std::string& generation_id) -> Result<void> {
    auto* helper = app.try_state<native_helper::NativeHelper>();
    if (helper == nullptr) return make_error(ErrorCode::unavailable, "原生 helper 不可用。");
    return native_helper::send_correction_paste_dispatched(*helper, generation_id);
  };
  n.send_previous_clipboard = [&app](const std::string& generation_id, const std::string& hex) -> Result<void> {
    auto* helper = app.try_state<native_helper::NativeHelper>();
    if (helper == nullptr) return make_error(ErrorCode::unavailable, "原生 helper 不可用。");
    return native_helper::send_correction_previous_clipboard(*helper, generation_id, hex);
  };
  n.emit_app_notice_text = [&app](const std::string& text) { register_dictation_control(app).emit_app_notice(text); };
  n.spawn_blocking = [&app](std::function<void()> work) { app.runtime().spawn_blocking(std::move(work)); };
  return n;
}

}  // namespace

mirelle::PasteDelivery insert_text_via_clipboard_worker(state::App& app, const mirelle::InsertionRequest& request) {
  InsertionState& insertion = insertion_state(app);
  return mirelle::insert_text_via_clipboard_worker(insertion_neighbours(app, insertion), insertion.lock, request);
}

void prepare_clipboard_worker(state::App& app) {
  InsertionState& insertion = insertion_state(app);
  // A dictation that ended before this ran (a refused start) wants none.
  const auto dictating = [&app] {
    const auto status =
        register_dictation_control(app).with_session([](commands::DictationSession& s) { return s.status; });
    return status == commands::RecorderStatus::recording || status == commands::RecorderStatus::processing;
  };
  insertion.prepared.prepare(insertion_neighbours(app, insertion), insertion.lock, foreground_window_handle(app),
                             dictating);
}

void discard_prepared_clipboard_worker(state::App& app) {
  if (auto* insertion = app.try_state<InsertionState>()) insertion->prepared.discard();
}

void close_prepared_clipboard_worker(state::App& app) {
  if (auto* insertion = app.try_state<InsertionState>()) insertion->prepared.close();
}

void stop_registered_native_helper(state::App& app) {
  if (auto* helper = app.try_state<native_helper::NativeHelper>()) helper->stop();
}

bool shut_down_registered_native_helper(state::App& app, std::chrono::steady_clock::time_point deadline) {
  auto* helper = app.try_state<native_helper::NativeHelper>();
  if (helper == nullptr) return true;
  if (helper->shut_down(deadline)) return true;
  core::log_warn("velmora_lib::native_helper", "[native-helper] a reader or restart thread did not end at exit");
  return false;
}

std::optional<Result<void>> sync_registered_helper_bindings(state::App& app) {
  auto* helper = app.try_state<native_helper::NativeHelper>();
  if (helper == nullptr) return std::nullopt;
  return native_helper::sync_helper_bindings(*helper);
}

}  // namespace velmora::app
