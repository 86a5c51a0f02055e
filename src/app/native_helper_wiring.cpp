/*
 * Connects the native helper process to dictation control, the store, the shell and the correction
 * outbox, and drives its life from start to exit. Registration builds the neighbours, the closures
 * through which the helper asks about the program and reports triggers and corrections. An early
 * start holds the helper's lines and spawns it in the background; the start-up step then binds the
 * shortcuts and opens the lines. At exit the helper is shut down against a deadline.
 */
#include "app/native_helper_wiring.h"
#include "app/island_wiring.h"
#include "app/account_wiring.h"

#include <cstdlib>

#include "core/log.h"
#include "crash_reporting/native_crash.h"
#include "app/dictation_commands.h"
#include "app/personalization_wiring.h"
#include "app/services.h"
#include "app/win32_host_wiring.h"
#include "native_helper/commands.h"
#include "native_helper/native_helper.h"
#include "state/app_state.h"
#include "platform/known_folders.h"
#include "records/dictation_settings.h"

namespace velmora::app {
namespace {

// Lets the crash-reporting code set and remove variables on the child's command, leaving this
// process's own environment alone. It keeps a reference, so the command must outlive it.
class ChildCommandEnvironment final : public crash_reporting::CommandEnvironment {
 public:
  explicit ChildCommandEnvironment(platform::ChildCommand& command) : command_(command) {}
  void set(const std::string& name, const std::string& value) override { command_.set_environment(name, value); }
  void remove(const std::string& name) override { command_.remove_environment(name); }

 private:
  platform::ChildCommand& command_;
};

// Dictate doubles as the fallback: it breaks out of the switch to the final return, where a value
// outside the enumerators would land too. Leaving out a default case lets the compiler warn when a
// new mode is not handled.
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
  // The executable's folder is an extra place to look; when it cannot be found the field keeps its
  // default and the set-up goes on.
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

// The closures refer to the app and to dictation control without owning them, so both must outlive
// the NativeHelper that receives these neighbours.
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
    // The cast to unsigned relies on the check above: without it, -1 would become
    // 18446744073709551615, a time far in the future.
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
  // Not the same question as signed_in: that one reads the login kept in the store, this one the
  // status of the running session. A stored login can be present while its session is not yet
  // verified.
  n.session_verified = [&app] {
    return state::app_state(app).session_status() == state::LoginSessionStatus::verified;
  };
  n.recorder_active = [&control] { return control.recorder_active(); };
  // The first list holds the polish hotkeys, the second the translate hotkeys; swapping them would
  // swap the shortcuts' meaning without a compile error, as both have the same type. Settings that
  // cannot be got or parsed give two empty lists. Parsing is done after with_store has returned,
  // on the JSON text alone.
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
  // The work runs inside with_session, and the reference it gets points into the session, so it
  // must not be kept after the callback returns.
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
  // Holding comes before the thread starts, so no line from the new process can slip through
  // before the shortcuts are bound. If the thread cannot be had, nothing was spawned and the lines
  // are opened again at once. The spawn's result is dropped here because the start-up step tries
  // again.
  helper->hold_lines();
  if (!helper->run_in_background([helper] { (void)helper->spawn(); })) helper->open_lines();
}

void ensure_native_helper_at_startup(state::App& app, bool logged_in) {
  auto* helper = app.try_state<native_helper::NativeHelper>();
  // Without a registered helper there are no lines to open, yet the login step still runs, on the
  // calling thread.
  if (helper == nullptr) {
    ensure_native_helper_for_login(app, logged_in);
    return;
  }
  // On the helper's thread the binding comes first and the lines open after it, so triggers held
  // since the early start are heard once the shortcuts are in place. The fallback below runs on
  // the caller's thread and opens the lines before it binds.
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

void stop_registered_native_helper(state::App& app) {
  if (auto* helper = app.try_state<native_helper::NativeHelper>()) helper->stop();
}

// True means nothing is left running, which includes the case of no registered helper. On false
// the caller must reckon with a thread that may still use the app's state; this function just logs
// it.
bool shut_down_registered_native_helper(state::App& app, std::chrono::steady_clock::time_point deadline) {
  auto* helper = app.try_state<native_helper::NativeHelper>();
  if (helper == nullptr) return true;
  if (helper->shut_down(deadline)) return true;
  core::log_warn("velmora_lib::native_helper", "[native-helper] a reader or restart thread did not end at exit");
  return false;
}

// Three outcomes: empty when there was no helper to ask, a success, or the error of a sync that
// was tried. Callers should not read the empty case as a failure.
std::optional<Result<void>> sync_registered_helper_bindings(state::App& app) {
  auto* helper = app.try_state<native_helper::NativeHelper>();
  if (helper == nullptr) return std::nullopt;
  return native_helper::sync_helper_bindings(*helper);
}

}  // namespace velmora::app
