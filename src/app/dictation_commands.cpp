#include "app/dictation_commands.h"
#include "app/tray_wiring.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "account/login_transitions.h"
#include "app/native_helper_wiring.h"
#include "app/services.h"
#include "commands/asio_timers.h"
#include "common/json/record.h"
#include "common/text.h"
#include "native_helper/commands.h"
#include "native_helper/native_helper.h"
#include "shell/reply.h"
#include "state/app_state.h"
#include "store/local_store.h"
#include "windows/main_window.h"
#include "windows/recorder_overlay.h"

namespace velmora::lib {
namespace {

class NativeHelperLines final : public commands::HelperLines {
 public:
  explicit NativeHelperLines(native_helper::NativeHelper& helper) : helper_(helper) {}
  Result<void> send_dictation_lifecycle(std::string_view phase, std::string_view trace_id) override {
    return native_helper::send_dictation_lifecycle(helper_, phase, trace_id);
  }
  Result<void> sync_recorder_active() override { return native_helper::sync_recorder_active(helper_); }
  Result<void> send_capture_mode(bool on) override { return native_helper::send_capture_mode(helper_, on); }
  Result<void> send_onboarding_active(bool on) override {
    return native_helper::send_onboarding_active(helper_, on);
  }
  Result<void> sync_helper_bindings() override { return native_helper::sync_helper_bindings(helper_); }

 private:
  native_helper::NativeHelper& helper_;
};

// What DictationControl holds by reference: its timers and the adapter over
// the helper, which is registered after it.
struct DictationWiring {
  static constexpr std::string_view kStateName = "velmora_lib::commands::DictationWiring";
  explicit DictationWiring(lib::Runtime& runtime) : timers(runtime) {}
  commands::AsioTimers timers;
  std::mutex mutex;
  std::unique_ptr<NativeHelperLines> lines;
};

commands::DictationPorts program_ports(state::App& app, DictationWiring& wiring) {
  commands::DictationPorts ports;
  ports.stored_login_signed_in = [&app] {
    return state::app_state(app).with_store([](const state::StoreAccess& store) { return store.login().logged_in; });
  };
  ports.login_session_status = [&app] { return state::app_state(app).session_status(); };
  ports.require_login_for_hotkey = [&app](state::AssistantMode mode) {
    auto* account = app.try_state<account::Account>();
    if (account == nullptr) {
      log_not_available("the login prompt for shortcuts");
      return;
    }
    account::require_login_for_hotkey(state::app_state(app), *account, mode);
  };
  ports.capture_foreground_target = [&app] { return capture_foreground_application(app); };
  // The windows place the overlay on the cursor's monitor and show it
  // without taking the focus.
  ports.place_recorder_window = [&app](const std::optional<commands::RecorderNoticeFrame>&) {
    return windows::present_recorder_window(app, std::nullopt);
  };
  ports.refresh_tray_status = [&app] { refresh_tray_status(app); };
  ports.set_main_window_onboarding_layout = [&app](bool active) -> Result<void> {
    return windows::set_main_window_onboarding_layout(app, active);
  };
  ports.helper = [&app, &wiring]() -> commands::HelperLines* {
    auto* helper = app.try_state<native_helper::NativeHelper>();
    if (helper == nullptr) return nullptr;
    std::lock_guard lock(wiring.mutex);
    if (!wiring.lines) wiring.lines = std::make_unique<NativeHelperLines>(*helper);
    return wiring.lines.get();
  };
  ports.now_unix_ms = [] {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  };
  ports.new_uuid = store::new_uuid_v4;
  return ports;
}

// Answers for a row whose control is not registered, as the table does for
// a missing state.
commands::DictationControl* control_or_reject(CommandCall& call) {
  auto* control = dictation_control(*call.app);
  if (control == nullptr) {
    call.reply.reject_message("command " + std::string(call.row->name) + " cannot run: its state `dictation` (" +
                              std::string(commands::DictationControl::kStateName) + ") is not registered yet");
  }
  return control;
}

// A trace id from a page: trimmed, and empty counts as none.
std::optional<std::string> given_trace(const std::optional<std::string>& trace_id) {
  if (!trace_id.has_value()) return std::nullopt;
  const auto trimmed = text::trim_white_space(*trace_id);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void resolve_or_reject(CommandCall& call, const std::optional<std::string>& error) {
  if (error.has_value()) {
    call.reply.reject_message(*error);
  } else {
    call.resolve("null");
  }
}

}  // namespace

commands::DictationControl& register_dictation_control(state::App& app) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto* control = app.try_state<commands::DictationControl>()) return *control;
  auto& wiring = app.manage(std::make_shared<DictationWiring>(app.runtime()));
  return app.manage(std::make_shared<commands::DictationControl>(app.shell(), wiring.timers, program_ports(app, wiring)));
}

commands::DictationControl* dictation_control(state::App& app) { return app.try_state<commands::DictationControl>(); }

void toggle_dictation_command(CommandCall& call) {
  if (auto* control = control_or_reject(call)) resolve_or_reject(call, control->handle_dictation_toggle({}));
}

void stop_dictation_command(CommandCall& call) {
  if (auto* control = control_or_reject(call)) {
    control->stop_active_dictation();
    call.resolve("null");
  }
}

void cancel_dictation_command(CommandCall& call, std::optional<std::string> trace_id) {
  if (auto* control = control_or_reject(call)) {
    control->cancel_dictation_session(given_trace(trace_id));
    call.resolve("null");
  }
}

void finish_dictation_command(CommandCall& call, std::optional<std::string> trace_id,
                              std::optional<bool> preserve_paste_recovery) {
  if (auto* control = control_or_reject(call)) {
    resolve_or_reject(call,
                      control->finish_dictation_session(given_trace(trace_id), preserve_paste_recovery.value_or(false)));
  }
}

void notify_input_stopped_command(CommandCall& call, std::string trace_id) {
  if (auto* control = control_or_reject(call)) {
    control->mark_input_stopped(std::string(text::trim_white_space(trace_id)));
    call.resolve("null");
  }
}

// An empty trace id still names a frame (of no dictation): it is passed on.
void recorder_ready_command(CommandCall& call, std::optional<std::string> trace_id) {
  if (auto* control = control_or_reject(call)) {
    control->mark_recorder_ready(call.label, trace_id);
    call.resolve("null");
  }
}

void get_recorder_mode_command(CommandCall& call) {
  if (auto* control = control_or_reject(call)) call.resolve(json::to_text(control->recorder_mode()));
}

void set_active_mode_command(CommandCall& call, state::AssistantMode mode) {
  if (auto* control = control_or_reject(call)) {
    control->set_active_mode(mode);
    call.resolve("null");
  }
}

void set_dictation_context_command(CommandCall& call, std::string text) {
  if (auto* control = control_or_reject(call)) {
    control->set_dictation_context(std::move(text));
    call.resolve("null");
  }
}

void update_transcript_command(CommandCall& call, std::string transcript) {
  if (auto* control = control_or_reject(call)) {
    control->update_transcript(transcript);
    call.resolve("null");
  }
}

void set_hotkey_capture_mode_command(CommandCall& call, bool active) {
  if (auto* control = control_or_reject(call)) resolve_or_reject(call, control->set_hotkey_capture_mode(call.label, active));
}

void set_onboarding_active_command(CommandCall& call, bool active) {
  auto* control = control_or_reject(call);
  if (control == nullptr) return;
  auto set = control->set_onboarding_active(active);
  if (set.has_value()) {
    call.resolve(set.value() ? "true" : "false");
  } else {
    call.reply.reject_message(set.error().message);
  }
}

void get_ask_result_command(CommandCall& call) {
  auto* control = control_or_reject(call);
  if (control == nullptr) return;
  auto answer = control->get_ask_result();
  call.resolve(answer.has_value() ? json::to_text(*answer) : "null");
}

void close_ask_result_command(CommandCall& call) {
  auto* control = control_or_reject(call);
  if (control == nullptr) return;
  auto closed = control->clear_ask_result();
  resolve_or_reject(call, closed.has_value() ? std::nullopt : std::optional(closed.error().message));
}

void write_clipboard_command(CommandCall& call, std::string text) {
  auto* control = control_or_reject(call);
  if (control == nullptr) return;
  auto written = control->write_clipboard_text(text);
  if (written.has_value()) {
    call.resolve(written.value() ? "true" : "false");
  } else {
    call.reply.reject_message(written.error().message);
  }
}

}  // namespace velmora::lib
