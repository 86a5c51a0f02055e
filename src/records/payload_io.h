#pragma once

// The command side of the shared payload forms:
// - reply writers: a command's result as compact JSON text;
// - argument readers: one named argument of a command's parsed argument
//   object, read by the record rules; a missing key or a failed read gives
//   the rejection text "invalid args `key` for command `name`: reason", and
//   the command's body never runs;
// - value writers: the JSON value form handed to the event emitter (members
//   in declaration order).
// Text writers of every record are json::to_text (common/json/record.h).

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "records/payloads.h"

namespace velmora::state {

// Reply writers.
std::string login_state_ipc_response(const store::LoginState& login);
std::string history_item_ipc_response(const HistoryItem& item);
std::string assistant_mode_ipc_response(AssistantMode mode);
std::string permission_state_ipc_response(const PermissionState& state);
std::string process_response_ipc_response(const ProcessResponse& response);
std::string dictation_settings_ipc_response(const store::DictationSettings& settings);

// Argument readers; `arguments` is the command's argument object.
Result<store::LoginState> login_state_arg(const nlohmann::json& arguments, std::string_view command);  // expectedLogin
Result<AssistantMode> assistant_mode_arg(const nlohmann::json& arguments, std::string_view command);  // mode
Result<PermissionKind> permission_kind_arg(const nlohmann::json& arguments, std::string_view command);  // kind
Result<PermissionState> permission_state_arg(const nlohmann::json& arguments, std::string_view command);  // next
Result<PermissionRequiredPayload> permission_required_payload_arg(const nlohmann::json& arguments,
                                                                  std::string_view command);  // payload
Result<RealtimeCompletionInput> realtime_completion_input_arg(const nlohmann::json& arguments,
                                                              std::string_view command);  // input
Result<RealtimeFailureInput> realtime_failure_input_arg(const nlohmann::json& arguments,
                                                        std::string_view command);  // input
Result<LoginResultPayload> login_result_payload_arg(const nlohmann::json& arguments,
                                                    std::string_view command);  // payload
Result<LoginEventPayload> login_event_payload_arg(const nlohmann::json& arguments,
                                                  std::string_view command);  // payload
Result<store::DictationSettings> dictation_settings_arg(const nlohmann::json& arguments,
                                                        std::string_view command);  // settings

// Value writers.
nlohmann::ordered_json process_input_to_value(const ProcessInput& input);
nlohmann::ordered_json process_response_to_value(const ProcessResponse& response);
nlohmann::ordered_json dictation_failure_to_value(const DictationFailedPayload& payload);
nlohmann::ordered_json recorder_failure_presentation_to_value(const RecorderFailurePresentation& presentation);
nlohmann::ordered_json hotkey_trigger_to_value(const HotkeyTrigger& trigger);
nlohmann::ordered_json target_app_to_value(const TargetApp& app);

}  // namespace velmora::state
