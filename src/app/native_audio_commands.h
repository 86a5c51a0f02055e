#pragma once

// The bodies of the native capture's and the permissions' commands; their
// rows, with the argument reading, are in the command table (commands.cpp).
// Each is a thin adapter over the native_audio and permissions modules.

#include "app/commands.h"

namespace velmora::lib {

void prepare_native_audio_capture_command(CommandCall& call);
void start_native_audio_capture_command(CommandCall& call);
void stop_native_audio_capture_command(CommandCall& call);
void cancel_native_audio_capture_command(CommandCall& call);
void list_audio_input_devices_command(CommandCall& call);

void get_permission_state_command(CommandCall& call);
void request_permission_command(CommandCall& call);
void open_permission_settings_command(CommandCall& call);
void report_permission_required_command(CommandCall& call);
void sync_permission_state_command(CommandCall& call);

}  // namespace velmora::lib
