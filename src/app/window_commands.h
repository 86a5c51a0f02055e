/*
 * Each function here takes the CommandCall by reference and answers it before returning, so a
 * caller must not answer it again. None returns a value: success and failure both travel through
 * the call.
 */
#pragma once

// Command bodies of the windows module: the main window's ready report, the
// settings window and the recorder page's window requests.

#include <optional>
#include <string>

#include "app/commands.h"
#include "windows/language_picker.h"
#include "windows/recorder_commands.h"

namespace velmora::app {

// Has no failure to report: it resolves as soon as the windows module returns.
void main_renderer_ready_command(CommandCall& call);
void open_language_picker_command(CommandCall& call, windows::LanguagePickerAnchor anchor);
void close_language_picker_command(CommandCall& call);
void select_target_language_command(CommandCall& call, std::string target_language, std::string source_window);
void open_settings_window_command(CommandCall& call, std::optional<std::string> tab);
void hide_settings_window_command(CommandCall& call);
void set_hot_word_toast_visible_command(CommandCall& call, bool visible);
void set_recorder_cursor_passthrough_command(CommandCall& call, bool ignore);
void set_recorder_duration_warning_visible_command(CommandCall& call, bool visible);
// Resolves with true or false, where the other commands resolve with null. Absent optionals are
// passed on as absent, with no default filled in here.
void set_recorder_shortcut_tip_visible_command(CommandCall& call, bool visible, std::optional<bool> transient,
                                               std::optional<windows::RecorderNoticeFrame> frame,
                                               std::optional<std::string> session_id);

}  // namespace velmora::app
