#pragma once

// The enumerations that cross the command and event boundary. Each is written
// as the JSON string of its name; read from that string or from an object
// whose only member is the name with the value null. Names are exact and
// case-sensitive; an unknown one is refused, naming the accepted ones.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/json/fwd.h"

namespace velmora::records {

enum class RecorderStatus { idle, connecting, recording, processing, ready };
enum class AssistantMode { dictate, translate, ask };
enum class RecorderStartSource { hotkey, other };
enum class PermissionKind { microphone, accessibility };
enum class PermissionStatus { granted, not_determined, denied, restricted, unavailable };
enum class PermissionIssue { no_input_device, no_sound, device_error };

VELMORA_JSON_DECLARE(RecorderStatus)
VELMORA_JSON_DECLARE(AssistantMode)
VELMORA_JSON_DECLARE(RecorderStartSource)
VELMORA_JSON_DECLARE(PermissionKind)
VELMORA_JSON_DECLARE(PermissionStatus)
VELMORA_JSON_DECLARE(PermissionIssue)

// The wire names ("not-determined", "no-input-device", ...).
std::string_view wire_name(RecorderStatus value);
std::string_view wire_name(AssistantMode value);
std::string_view wire_name(RecorderStartSource value);
std::string_view wire_name(PermissionKind value);
std::string_view wire_name(PermissionStatus value);
std::string_view wire_name(PermissionIssue value);

// Value writers: the JSON string of the name.
nlohmann::ordered_json recorder_status_to_value(RecorderStatus status);
nlohmann::ordered_json assistant_mode_to_value(AssistantMode mode);
// Adds `key: "<mode>"` to an object under construction.
void serialize_mode_field(nlohmann::ordered_json& object, std::string_view key, AssistantMode mode);

}  // namespace velmora::records
