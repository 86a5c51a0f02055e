/*
 * Converts command arguments, command replies and event payloads between JSON and the payload
 * records. An argument reader picks one named member from the argument object and reads it as its
 * record type, the reply writers give text, and the value writers give JSON values. Each function
 * is a single call into common/json, so the rules for a type are kept with its record and not
 * here.
 */
#include "records/payload_io.h"

#include "common/json/record.h"
#include "common/json/value.h"

namespace velmora::state {

std::string login_state_ipc_response(const store::LoginState& login) { return json::to_text(login); }
std::string history_item_ipc_response(const HistoryItem& item) { return json::to_text(item); }
// The reply is a JSON text, so the quotes are part of it: the mode ask gives five characters, not
// three.
std::string assistant_mode_ipc_response(AssistantMode mode) { return json::to_text(mode); }
std::string permission_state_ipc_response(const PermissionState& state) { return json::to_text(state); }
std::string process_response_ipc_response(const ProcessResponse& response) { return json::to_text(response); }
std::string dictation_settings_ipc_response(const store::DictationSettings& settings) {
  return json::to_text(settings);
}

// The key is fixed here and must match the name the calling side sends. The command name does not
// affect the read; it serves the rejection text. The argument object is taken as const, so several
// readers can be run on it one after another.
Result<store::LoginState> login_state_arg(const nlohmann::json& arguments, std::string_view command) {
  return json::argument<store::LoginState>(arguments, command, "expectedLogin");
}
Result<AssistantMode> assistant_mode_arg(const nlohmann::json& arguments, std::string_view command) {
  return json::argument<AssistantMode>(arguments, command, "mode");
}
Result<PermissionKind> permission_kind_arg(const nlohmann::json& arguments, std::string_view command) {
  return json::argument<PermissionKind>(arguments, command, "kind");
}
Result<PermissionState> permission_state_arg(const nlohmann::json& arguments, std::string_view command) {
  return json::argument<PermissionState>(arguments, command, "next");
}
Result<PermissionRequiredPayload> permission_required_payload_arg(const nlohmann::json& arguments,
                                                                  std::string_view command) {
  return json::argument<PermissionRequiredPayload>(arguments, command, "payload");
}
// This reader and the next both look under "input" but expect different records, so the key does
// not tell them apart and each command has to call the one for its own type. The same holds for
// the three readers that use "payload".
Result<RealtimeCompletionInput> realtime_completion_input_arg(const nlohmann::json& arguments,
                                                              std::string_view command) {
  return json::argument<RealtimeCompletionInput>(arguments, command, "input");
}
Result<RealtimeFailureInput> realtime_failure_input_arg(const nlohmann::json& arguments,
                                                        std::string_view command) {
  return json::argument<RealtimeFailureInput>(arguments, command, "input");
}
Result<LoginResultPayload> login_result_payload_arg(const nlohmann::json& arguments, std::string_view command) {
  return json::argument<LoginResultPayload>(arguments, command, "payload");
}
Result<LoginEventPayload> login_event_payload_arg(const nlohmann::json& arguments, std::string_view command) {
  return json::argument<LoginEventPayload>(arguments, command, "payload");
}
Result<store::DictationSettings> dictation_settings_arg(const nlohmann::json& arguments,
                                                        std::string_view command) {
  return json::argument<store::DictationSettings>(arguments, command, "settings");
}

// These return ordered_json because the plain nlohmann::json type sorts its members by key, which
// would lose the declaration order.
nlohmann::ordered_json process_input_to_value(const ProcessInput& input) { return json::to_value(input); }
nlohmann::ordered_json process_response_to_value(const ProcessResponse& response) {
  return json::to_value(response);
}
nlohmann::ordered_json dictation_failure_to_value(const DictationFailedPayload& payload) {
  return json::to_value(payload);
}
nlohmann::ordered_json recorder_failure_presentation_to_value(const RecorderFailurePresentation& presentation) {
  return json::to_value(presentation);
}
nlohmann::ordered_json hotkey_trigger_to_value(const HotkeyTrigger& trigger) { return json::to_value(trigger); }
nlohmann::ordered_json target_app_to_value(const TargetApp& app) { return json::to_value(app); }

}  // namespace velmora::state
