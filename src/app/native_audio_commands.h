#pragma once

// The bodies of the native capture's and the permissions' commands; their
// rows, with the argument reading, are in the command table (commands.cpp).
// Each is a thin adapter over the native_audio and permissions modules.

#include <optional>
#include <string>

#include "app/commands.h"
#include "records/payload_enums.h"
#include "records/payloads.h"

namespace velmora::app {

void prepare_native_audio_capture_command(CommandCall& call, std::string trace_id);
void start_native_audio_capture_command(CommandCall& call, std::string trace_id);
void stop_native_audio_capture_command(CommandCall& call, std::string capture_id);
void cancel_native_audio_capture_command(CommandCall& call, std::optional<std::string> capture_id);
void list_audio_input_devices_command(CommandCall& call);

void get_permission_state_command(CommandCall& call);
void request_permission_command(CommandCall& call, records::PermissionKind kind);
void open_permission_settings_command(CommandCall& call, records::PermissionKind kind);
void report_permission_required_command(CommandCall& call, records::PermissionRequiredPayload payload);
void sync_permission_state_command(CommandCall& call, records::PermissionState next);

}  // namespace velmora::app
