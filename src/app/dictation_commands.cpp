/*
 * Connects commands::DictationControl to the rest of the program and answers the web interface's
 * dictation commands through it. register_dictation_control builds the shared state in a fixed
 * order: first the timers and helper slot in DictationWiring, then the control with a set of
 * callbacks into the other subsystems, then a RecorderSession if none is registered. The command
 * bodies look the control up with state_or_reject, so a call that arrives before registration is
 * rejected, while the tray entry registers the control itself when needed. Bodies settle the reply
 * before they return, except for the realtime completion, which moves to the blocking pool.
 */
#include "app/dictation_commands.h"
#include "app/personalization_wiring.h"
#include "attribution/attribution_report.h"
#include "telemetry/sender.h"
#include "app/tray_wiring.h"

#include <chrono>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "account/login_transitions.h"
#include "app/native_helper_wiring.h"
#include "app/clipboard_insertion_wiring.h"
#include "app/win32_host_wiring.h"
#include "app/recorder_overlay_wiring.h"
#include "app/services.h"
#include "commands/asio_timers.h"
#include "app/command_tasks.h"
#include "common/json/record.h"
#include "common/text.h"
#include "native_helper/commands.h"
#include "native_helper/native_helper.h"
#include "recordings/local_recording.h"
#include "shell/reply.h"
#include "state/app_state.h"
#include "store/local_store.h"
#include "store/local_store_access.h"
#include "windows/main_window.h"
#include "windows/recorder_commands.h"
#include "windows/recorder_overlay.h"
#include "windows/settings_window.h"

namespace velmora::app {
namespace {

// Implements the interface DictationControl talks to by forwarding each call to the native_helper
// functions or to the helper itself. It adds no state or locking of its own, and results are
// passed back unchanged.
class NativeHelperLines final : public commands::HelperLines {
 public:
  explicit NativeHelperLines(native_helper::NativeHelper& helper) : helper_(helper) {}
  Result<void> send_dictation_lifecycle(commands::DictationPhase phase, std::string_view trace_id) override {
    // The phase enum is turned into its word here, so the native_helper side needs no knowledge of
    // the commands enum.
    return native_helper::send_dictation_lifecycle(helper_, commands::dictation_phase_word(phase), trace_id);
  }
  Result<void> sync_recorder_active() override { return native_helper::sync_recorder_active(helper_); }
  Result<void> send_capture_mode(bool on) override { return native_helper::send_capture_mode(helper_, on); }
  Result<void> send_onboarding_active(bool on) override {
    return native_helper::send_onboarding_active(helper_, on);
  }
  Result<void> sync_helper_bindings() override { return native_helper::sync_helper_bindings(helper_); }
  Result<void> send_probe_input_target(std::string_view request_id, std::uint64_t window) override {
    return native_helper::send_probe_input_target(helper_, request_id, window);
  }
  std::shared_ptr<native_helper::PreparationSlot> request_input_target_capability(
      const std::string& request_id) override {
    return helper_.register_preparation_waiter(request_id);
  }
  void remove_pending_helper_request(const std::string& request_id) override {
    helper_.remove_pending_helper_request(request_id);
  }
  Result<void> send_track_correction(const native_helper::CorrectionTrackingRequest& request) override {
    return native_helper::send_track_correction(helper_, request);
  }
  Result<void> send_correction_paste_starting(bool prepared, std::string_view generation_id) override {
    return native_helper::send_correction_paste_starting(helper_, prepared, generation_id);
  }
  Result<void> send_correction_paste_dispatched(std::string_view generation_id) override {
    return native_helper::send_correction_paste_dispatched(helper_, generation_id);
  }
  Result<void> send_cancel_correction(std::string_view generation_id) override {
    return native_helper::send_cancel_correction(helper_, generation_id);
  }

 private:
  // Not owned: the helper found in the app's registry must outlive this adapter.
  native_helper::NativeHelper& helper_;
};

// What DictationControl holds by reference: its timers and the adapter over
// the helper, which is registered after it.
struct DictationWiring {
  static constexpr std::string_view kStateName = "velmora_lib::commands::DictationWiring";
  explicit DictationWiring(core::Runtime& runtime) : timers(runtime) {}
  commands::AsioTimers timers;
  // Guards the first creation of `lines`, as the helper callback may be entered from more than one
  // thread.
  std::mutex mutex;
  // Empty until the helper callback first finds a registered helper. It is never replaced after
  // that, so the raw pointer handed out stays valid as long as this wiring lives.
  std::unique_ptr<NativeHelperLines> lines;
};

// Reads the setting inside with_store, so the store is only used while access is held. When there
// is no local store the answer is true, which means auto paste counts as on unless a store says
// otherwise.
bool auto_paste_enabled(state::App& app) {
  return state::app_state(app).with_store([](state::StoreAccess& access) {
    store::LocalStore* local = store::local_store_of(access);
    return local == nullptr || local->data.settings.auto_paste;
  });
}

// Builds the callbacks DictationControl uses to reach its surroundings. They capture `app` and
// `wiring` by reference, so both must outlive the control that keeps them. Other state objects are
// looked up when a callback runs, not here, so they may be registered after the control.
commands::DictationNeighbours program_dictation_neighbours(state::App& app, DictationWiring& wiring) {
  commands::DictationNeighbours neighbours;
  neighbours.stored_login_signed_in = [&app] {
    return state::app_state(app).with_store([](const state::StoreAccess& store) { return store.login().logged_in; });
  };
  neighbours.login_session_status = [&app] { return state::app_state(app).session_status(); };
  neighbours.require_login_for_hotkey = [&app](records::AssistantMode mode) {
    auto* account = app.try_state<account::Account>();
    // Without an account object there is nothing to prompt with: the shortcut's login request is
    // logged and dropped.
    if (account == nullptr) {
      log_not_available("the login prompt for shortcuts");
      return;
    }
    account::require_login_for_hotkey(state::app_state(app), *account, mode);
  };
  neighbours.capture_foreground_target = [&app] { return capture_foreground_application(app); };
  wire_recorder_overlay(neighbours, app);
  neighbours.hide_ask_result_window = [&app] { return windows::hide_ask_result_window(app); };
  neighbours.refresh_tray_status = [&app] { refresh_tray_status(app); };
  // The worker's start under Wine is paid while the user speaks, not after the
  // final result; one the dictation did not use ends with it (the recorder is
  // ready again once a dictation has its outcome, idle once it is gone).
  neighbours.recorder_status_changed = [&app](commands::RecorderStatus status) {
    // Both branches only queue work on the blocking pool, so the status change itself does not
    // wait for the worker. A status other than recording, idle or ready does neither, which leaves
    // a worker prepared during recording in place for the insertion that follows.
    if (status == commands::RecorderStatus::recording) {
      app.runtime().spawn_blocking([&app] {
        // The setting is read when the task runs, so a change made before that moment counts.
        if (auto_paste_enabled(app)) prepare_clipboard_worker(app);
      });
    } else if (status == commands::RecorderStatus::idle || status == commands::RecorderStatus::ready) {
      app.runtime().spawn_blocking([&app] { discard_prepared_clipboard_worker(app); });
    }
  };
  neighbours.set_main_window_onboarding_layout = [&app](bool active) -> Result<void> {
    return windows::set_main_window_onboarding_layout(app, active);
  };
  // Returns null until the helper is registered, so callers must handle a missing helper. The
  // lookup is repeated on each call because the helper arrives after the control; the adapter is
  // built once, on the first call that finds it, and then reused.
  neighbours.helper = [&app, &wiring]() -> commands::HelperLines* {
    auto* helper = app.try_state<native_helper::NativeHelper>();
    if (helper == nullptr) return nullptr;
    std::lock_guard lock(wiring.mutex);
    if (!wiring.lines) wiring.lines = std::make_unique<NativeHelperLines>(*helper);
    return wiring.lines.get();
  };
  neighbours.now_unix_ms = [] {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count, which would wrap to a huge value in an
    // unsigned type: -1 would become 18446744073709551615. Such a time is reported as 0 instead.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  };
  neighbours.new_uuid = store::new_uuid_v4;
  neighbours.foreground_window = [&app] { return foreground_window_handle(app); };
  neighbours.insert_text = [&app](const mirelle::InsertionRequest& request) {
    return insert_text_via_clipboard_worker(app, request);
  };
  neighbours.bind_correction_generation = [&app](const std::string& generation_id) {
    return bind_correction_generation(app, generation_id);
  };
  neighbours.unbind_correction_generation = [&app](const records::CorrectionBinding& binding) {
    unbind_correction_generation(app, binding);
  };
  neighbours.send_action_event = [&app](std::string_view name, const nlohmann::json& params) {
    telemetry::send_action_event(app, std::string(name), params);
  };
  neighbours.record_first_voice_milestone = [&app] { attribution::record_first_voice_milestone(app); };
  neighbours.has_recoverable_local_recording = [](const std::filesystem::path& store_file, const std::string& account_key,
                                             const std::string& utterance_id) {
    return recordings::has_recoverable_local_recording(store_file, account_key, utterance_id);
  };
  neighbours.open_main_window_page = [&app](const std::string& page) { return windows::open_main_window_page(app, page); };
  neighbours.show_main_window = [&app] { return windows::show_main_window(app, windows::call_site()); };
  neighbours.run_settings_window_task = [&app](const std::string& tab) {
    return windows::run_settings_window_task(app, tab);
  };
  return neighbours;
}

// A trace id from a page: trimmed, and empty counts as none.
std::optional<std::string> given_trace(const std::optional<std::string>& trace_id) {
  // For example, " abc " gives "abc", while an absent id and one of three spaces both give no
  // value.
  if (!trace_id.has_value()) return std::nullopt;
  const auto trimmed = text::trim_white_space(*trace_id);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Settles a call whose control method reports failure as an optional message. Presence alone
// decides: an empty but present message still rejects, and no message resolves with JSON null.
void resolve_or_reject(CommandCall& call, const std::optional<std::string>& error) {
  if (error.has_value()) {
    call.reply.reject_message(*error);
  } else {
    call.resolve("null");
  }
}

}  // namespace

// Safe to call repeatedly and from several threads: the lookup and the creation happen under one
// process-wide lock, so later callers get the control the first one made.
commands::DictationControl& register_dictation_control(state::App& app) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto* control = app.try_state<commands::DictationControl>()) return *control;
  // The wiring has to be registered before the control, which is constructed with a reference to
  // its timers and with callbacks that refer to the wiring.
  auto& wiring = app.manage(std::make_shared<DictationWiring>(app.runtime()));
  auto& control =
      app.manage(std::make_shared<commands::DictationControl>(app.shell(), wiring.timers, program_dictation_neighbours(app, wiring)));
  // A session that is already registered is kept. A new one reaches the recorder through the
  // control just made, so this step must come after it.
  if (app.try_state<windows::RecorderSession>() == nullptr) {
    app.manage(std::make_shared<windows::RecorderSession>(recorder_session_access(control)));
  }
  return control;
}

// Only looks the control up: null before registration, and nothing is created.
commands::DictationControl* dictation_control(state::App& app) { return app.try_state<commands::DictationControl>(); }

bool run_tray_dictation_entry(state::App& app, std::string_view entry) {
  // An unknown entry returns false before the control is registered, so asking about a foreign
  // entry has no side effect. True means the entry was recognised, not that a dictation started.
  if (entry != "toggle-polish" && entry != "toggle-translate" && entry != "toggle-current") return false;
  auto& control = register_dictation_control(app);
  if (entry == "toggle-current") {
    control.toggle_dictation_from_tray();
  } else {
    // Only two entries can reach this point, so anything but "toggle-polish" is
    // "toggle-translate".
    control.toggle_mode_dictation_from_tray(entry == "toggle-polish" ? records::AssistantMode::dictate
                                                                     : records::AssistantMode::translate);
  }
  return true;
}

// As in the other bodies, a null control means state_or_reject has already rejected the call, so
// the body must not settle it again.
void toggle_dictation_command(CommandCall& call) {
  if (auto* control = state_or_reject<commands::DictationControl>(call, "dictation")) resolve_or_reject(call, control->handle_dictation_toggle({}));
}

void stop_dictation_command(CommandCall& call) {
  if (auto* control = state_or_reject<commands::DictationControl>(call, "dictation")) {
    control->stop_active_dictation();
    // The stop yields no result to check, so the reply only tells the page that the request was
    // handed to the control.
    call.resolve("null");
  }
}

void cancel_dictation_command(CommandCall& call, std::optional<std::string> trace_id) {
  if (auto* control = state_or_reject<commands::DictationControl>(call, "dictation")) {
    // A blank id from the page is passed as no id, the same as when the argument is left out.
    control->cancel_dictation_session(given_trace(trace_id));
    call.resolve("null");
  }
}

void finish_dictation_command(CommandCall& call, std::optional<std::string> trace_id,
                              std::optional<bool> preserve_paste_recovery) {
  if (auto* control = state_or_reject<commands::DictationControl>(call, "dictation")) {
    resolve_or_reject(call,
                      control->finish_dictation_session(given_trace(trace_id), preserve_paste_recovery.value_or(false)));
  }
}

void notify_input_stopped_command(CommandCall& call, std::string trace_id) {
  if (auto* control = state_or_reject<commands::DictationControl>(call, "dictation")) {
    // The id is a required argument here and does not go through given_trace: it is trimmed, but a
    // blank one reaches the control as an empty string rather than as no id.
    control->mark_input_stopped(std::string(text::trim_white_space(trace_id)));
    call.resolve("null");
  }
}

// An empty trace id still names a frame (of no dictation): it is passed on.
void recorder_ready_command(CommandCall& call, std::optional<std::string> trace_id) {
  if (auto* control = state_or_reject<commands::DictationControl>(call, "dictation")) {
    // The window label goes along so the control knows which window reported ready.
    control->mark_recorder_ready(call.label, trace_id);
    call.resolve("null");
  }
}

void get_recorder_mode_command(CommandCall& call) {
  if (auto* control = state_or_reject<commands::DictationControl>(call, "dictation")) call.resolve(json::to_text(control->recorder_mode()));
}

void set_active_mode_command(CommandCall& call, records::AssistantMode mode) {
  if (auto* control = state_or_reject<commands::DictationControl>(call, "dictation")) {
    control->set_active_mode(mode);
    call.resolve("null");
  }
}

void set_dictation_context_command(CommandCall& call, std::string text) {
  if (auto* control = state_or_reject<commands::DictationControl>(call, "dictation")) {
    control->set_dictation_context(std::move(text));
    call.resolve("null");
  }
}

void update_transcript_command(CommandCall& call, std::string transcript) {
  if (auto* control = state_or_reject<commands::DictationControl>(call, "dictation")) {
    control->update_transcript(transcript);
    call.resolve("null");
  }
}

void set_hotkey_capture_mode_command(CommandCall& call, bool active) {
  // The calling window's label is passed with the flag, so the control can tell which window asked
  // for the change.
  if (auto* control = state_or_reject<commands::DictationControl>(call, "dictation")) resolve_or_reject(call, control->set_hotkey_capture_mode(call.label, active));
}

void set_onboarding_active_command(CommandCall& call, bool active) {
  auto* control = state_or_reject<commands::DictationControl>(call, "dictation");
  if (control == nullptr) return;
  auto set = control->set_onboarding_active(active);
  if (set.has_value()) {
    // The boolean is the command's answer: false is still a resolved call, and only an error
    // rejects.
    call.resolve(set.value() ? "true" : "false");
  } else {
    call.reply.reject_message(set.error().message);
  }
}

void get_ask_result_command(CommandCall& call) {
  auto* control = state_or_reject<commands::DictationControl>(call, "dictation");
  if (control == nullptr) return;
  auto answer = control->get_ask_result();
  // Having no result is not an error: the page receives JSON null.
  call.resolve(answer.has_value() ? json::to_text(*answer) : "null");
}

void close_ask_result_command(CommandCall& call) {
  auto* control = state_or_reject<commands::DictationControl>(call, "dictation");
  if (control == nullptr) return;
  auto closed = control->clear_ask_result();
  // Turns the Result into the optional message resolve_or_reject expects: success becomes no
  // message, failure carries the error's text.
  resolve_or_reject(call, closed.has_value() ? std::nullopt : std::optional(closed.error().message));
}

void write_clipboard_command(CommandCall& call, std::string text) {
  auto* control = state_or_reject<commands::DictationControl>(call, "dictation");
  if (control == nullptr) return;
  auto written = control->write_clipboard_text(text);
  if (written.has_value()) {
    // A false from the control resolves the call with "false"; the page sees a rejection only when
    // the control returns an error.
    call.resolve(written.value() ? "true" : "false");
  } else {
    call.reply.reject_message(written.error().message);
  }
}

}  // namespace velmora::app

namespace velmora::app {

// The control is looked up before the work moves to the pool, so a missing one rejects at once.
// The input is moved into the closure because this body returns before the work runs, and the
// captured control pointer must stay valid until it ends.
void complete_realtime_dictation_command(CommandCall& call, records::RealtimeCompletionInput input) {
  auto* control = state_or_reject<commands::DictationControl>(call, "dictation");
  if (control == nullptr) return;
  // The insertion blocks until the clipboard worker is done: never on a
  // task thread.
  answer_from_blocking_pool(call, [control, input = std::move(input)](state::App& app) -> Result<std::string> {
    auto response = control->apply_dictation_completion(state::app_state(app), input);
    if (!response.has_value()) return response.error();
    return json::to_text(response.value());
  });
}

// Unlike the completion, this runs on the calling thread. It has three outcomes: an error rejects,
// success without a history item resolves with null, and success with one resolves with that item
// as JSON.
void record_realtime_failure_command(CommandCall& call, records::RealtimeFailureInput input) {
  auto* control = state_or_reject<commands::DictationControl>(call, "dictation");
  if (control == nullptr) return;
  auto item = control->record_dictation_failure(call.app_state(), input);
  if (!item.has_value()) {
    call.reply.reject_message(item.error().message);
  } else {
    // The outer has_value was checked above; this one asks whether the successful result holds an
    // item, and must come before the double dereference.
    call.resolve(item.value().has_value() ? records::write_history_item_json(*item.value()) : "null");
  }
}

}  // namespace velmora::app
