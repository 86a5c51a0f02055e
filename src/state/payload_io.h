#pragma once

// The command side of the shared payload forms:
// - reply writers: a command's result as compact JSON text;
// - value writers: the JSON value form handed to the event emitter (members
//   in declaration order).
// Text writers of every record are json::to_text (common/json/record.h).

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "state/payloads.h"

namespace velmora::state {

// Reply writers.
std::string login_state_ipc_response(const store::LoginState& login);
std::string history_item_ipc_response(const HistoryItem& item);
std::string assistant_mode_ipc_response(AssistantMode mode);
std::string permission_state_ipc_response(const PermissionState& state);
std::string process_response_ipc_response(const ProcessResponse& response);
std::string dictation_settings_ipc_response(const store::DictationSettings& settings);

// Value writers.
nlohmann::ordered_json process_input_to_value(const ProcessInput& input);
nlohmann::ordered_json process_response_to_value(const ProcessResponse& response);
nlohmann::ordered_json dictation_failure_to_value(const DictationFailedPayload& payload);
nlohmann::ordered_json recorder_failure_presentation_to_value(const RecorderFailurePresentation& presentation);
nlohmann::ordered_json hotkey_trigger_to_value(const HotkeyTrigger& trigger);
nlohmann::ordered_json target_app_to_value(const TargetApp& app);

}  // namespace velmora::state
