#pragma once

// Dictation control wired to the program: the registered DictationControl
// over the shell, the runtime's timers, the store's login, the input helper
// and the foreground probe; and the bodies of its command rows (the rows,
// with their argument reading, are in commands.cpp).

#include <optional>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "commands/dictation_control.h"
#include "records/payload_enums.h"
#include "records/payloads.h"

namespace velmora::app {

// Registers DictationControl once; later calls find it.
commands::DictationControl& register_dictation_control(state::App& app);
// Nothing while it is not registered.
commands::DictationControl* dictation_control(state::App& app);

// The tray menu's dictation entries: "toggle-polish" (dictate),
// "toggle-translate" and "toggle-current" (the active mode). False for any
// other entry, which is the tray's own. Runs on the tray's thread; dictation
// control takes its own locks.
bool run_tray_dictation_entry(state::App& app, std::string_view entry);

void toggle_dictation_command(CommandCall& call);
void stop_dictation_command(CommandCall& call);
void cancel_dictation_command(CommandCall& call, std::optional<std::string> trace_id);
void finish_dictation_command(CommandCall& call, std::optional<std::string> trace_id,
                              std::optional<bool> preserve_paste_recovery);
void notify_input_stopped_command(CommandCall& call, std::string trace_id);
void recorder_ready_command(CommandCall& call, std::optional<std::string> trace_id);
void get_recorder_mode_command(CommandCall& call);
void set_active_mode_command(CommandCall& call, records::AssistantMode mode);
void set_dictation_context_command(CommandCall& call, std::string text);
void update_transcript_command(CommandCall& call, std::string transcript);
void set_hotkey_capture_mode_command(CommandCall& call, bool active);
void set_onboarding_active_command(CommandCall& call, bool active);
void get_ask_result_command(CommandCall& call);
void close_ask_result_command(CommandCall& call);
void write_clipboard_command(CommandCall& call, std::string text);
void complete_realtime_dictation_command(CommandCall& call, records::RealtimeCompletionInput input);
void record_realtime_failure_command(CommandCall& call, records::RealtimeFailureInput input);

}  // namespace velmora::app
