/*
 * Carries window requests from the pages to the windows module and turns each outcome into the
 * call's one answer. A command calls its windows function directly and answers when that returns.
 * Most go through settle, which knows only success or an error message; the shortcut tip has a yes
 * or no to report and answers by itself.
 */
#include "app/window_commands.h"

#include "app/dictation_commands.h"
#include "windows/main_window.h"
#include "windows/recorder_overlay.h"
#include "windows/settings_window.h"

namespace velmora::app {
namespace {

// Answers the call exactly once: the JSON text null on success, since there is no value to give,
// or a rejection with the error's message.
void settle(CommandCall& call, const Result<void>& outcome) {
  if (outcome.has_value()) {
    call.resolve("null");
  } else {
    call.reply.reject_message(outcome.error().message);
  }
}

}  // namespace

void main_renderer_ready_command(CommandCall& call) {
  windows::main_renderer_ready(*call.app);
  call.resolve("null");
}

void open_language_picker_command(CommandCall& call, windows::LanguagePickerAnchor anchor) {
  settle(call, windows::open_language_picker(call.app->shell(), call.label, anchor));
}

void close_language_picker_command(CommandCall& call) { settle(call, windows::hide_language_picker(call.app->shell())); }

void select_target_language_command(CommandCall& call, std::string target_language, std::string source_window) {
  settle(call, windows::select_target_language(call.app->shell(), target_language, source_window));
}

void open_settings_window_command(CommandCall& call, std::optional<std::string> tab) {
  // The settings task runs on the command's own thread, so the page hears whether it failed; the
  // tray spawns its settings task instead.
  settle(call, windows::run_settings_window_task(*call.app, tab));
}

void hide_settings_window_command(CommandCall& call) {
  settle(call, windows::hide_settings_window(*call.app, call.label));
}

void set_hot_word_toast_visible_command(CommandCall& call, bool visible) {
  settle(call, visible ? windows::show_hot_word_toast(*call.app) : windows::hide_hot_word_toast(*call.app));
}

void set_recorder_cursor_passthrough_command(CommandCall& call, bool ignore) {
  settle(call, windows::apply_recorder_cursor_passthrough(*call.app, ignore));
}

void set_recorder_duration_warning_visible_command(CommandCall& call, bool visible) {
  settle(call, windows::set_recorder_duration_warning_visible(*call.app, visible));
}

void set_recorder_shortcut_tip_visible_command(CommandCall& call, bool visible, std::optional<bool> transient,
                                               std::optional<windows::RecorderNoticeFrame> frame,
                                               std::optional<std::string> session_id) {
  // A false answer is still a success: the call resolves with false, and only an error rejects it.
  auto answered = windows::update_recorder_shortcut_tip(*call.app, visible, transient, frame, session_id);
  if (!answered.has_value()) {
    call.reply.reject_message(answered.error().message);
    return;
  }
  call.resolve(answered.value() ? "true" : "false");
}

}  // namespace velmora::app
