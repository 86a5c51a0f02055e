#pragma once

// The records that travel between the program and its web interface as
// command arguments, command results and event payloads. Each has the strict
// reader and the compact writer of common/json/record.h; members are written
// in declaration order. "omitted" members are left out when absent, "null"
// ones are written as null; read, a missing or null optional member is
// absent. Records that the program never reads still read back what they
// write (every written-always member is required).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/fwd.h"
#include "common/json/raw_json.h"
#include "records/history_item.h"
#include "records/payload_enums.h"
#include "records/dictation_settings.h"
#include "records/login_state.h"

namespace velmora::records {

struct ProcessInput {
  AssistantMode mode = AssistantMode::dictate;
  std::string transcript;
  std::optional<std::string> selected_text;  // null
  DictationSettings settings;
  bool skip_history = false;
  std::optional<std::string> trace_id;  // null
  friend bool operator==(const ProcessInput&, const ProcessInput&) = default;
};
VELMORA_JSON_DECLARE(ProcessInput)

struct ProcessResponse {
  std::string result;
  std::string explanation;
  HistoryItem item;
  std::string generation_id;
  std::uint64_t billed_chars = 0;
  bool auto_paste_succeeded = false;
  bool force_recorder_result = false;
  friend bool operator==(const ProcessResponse&, const ProcessResponse&) = default;
};
VELMORA_JSON_DECLARE(ProcessResponse)

struct AskExchange {
  ProcessInput input;
  ProcessResponse response;
  friend bool operator==(const AskExchange&, const AskExchange&) = default;
};
VELMORA_JSON_DECLARE(AskExchange)

// The payload of "dictation:completed" pairs the same two records.
using DictationCompletedPayload = AskExchange;

// The body of the history retry's generation request, from the failed record.
struct GenerationRetryRequest {
  std::string type;                            // "TRANSLATE" or "POLISH"
  std::optional<std::string> selected_text;    // null
  std::optional<std::string> target_language;  // null
  std::optional<std::string> retry_of;         // omitted
  friend bool operator==(const GenerationRetryRequest&, const GenerationRetryRequest&) = default;
};
VELMORA_JSON_DECLARE(GenerationRetryRequest)

// A UUID in one of the standard textual forms of RFC 9562: 32 hex digits,
// 8-4-4-4-12, that form in braces, or with "urn:uuid:" in front; either case.
bool reads_as_uuid(std::string_view text);
// `retryOf` only when the record's generation id reads as a UUID, sent as stored.
GenerationRetryRequest generation_retry_request(const HistoryItem& failed);

struct AskAnswer {
  std::string transcript;
  std::string answer;
  std::string created_at;
  friend bool operator==(const AskAnswer&, const AskAnswer&) = default;
};
VELMORA_JSON_DECLARE(AskAnswer)

struct RecorderFailurePresentation {
  std::string severity;
  std::string message;
  std::uint64_t duration_ms = 0;
  bool show_main_window = false;
  std::string action;
  friend bool operator==(const RecorderFailurePresentation&, const RecorderFailurePresentation&) = default;
};
VELMORA_JSON_DECLARE(RecorderFailurePresentation)

struct DictationFailedPayload {
  AssistantMode mode = AssistantMode::dictate;
  std::string transcript;
  std::string message;
  std::optional<RecorderFailurePresentation> recorder_feedback;  // omitted
  std::optional<std::string> trace_id;                           // omitted
  friend bool operator==(const DictationFailedPayload&, const DictationFailedPayload&) = default;
};
VELMORA_JSON_DECLARE(DictationFailedPayload)

struct TargetApp {
  std::string app_name;
  std::optional<std::string> bundle_id;  // omitted
  friend bool operator==(const TargetApp&, const TargetApp&) = default;
};
VELMORA_JSON_DECLARE(TargetApp)

struct HotkeyTrigger {
  AssistantMode mode = AssistantMode::dictate;
  bool onboarding_active = false;
  std::string trace_id;
  RecorderStartSource source = RecorderStartSource::hotkey;
  std::uint64_t triggered_at_unix_ms = 0;
  std::optional<TargetApp> scene;  // omitted
  friend bool operator==(const HotkeyTrigger&, const HotkeyTrigger&) = default;
};
VELMORA_JSON_DECLARE(HotkeyTrigger)

// "dictation:paste-recovered": written with its keys sorted by name.
struct PasteRecoveredPayload {
  std::string trace_id;
  std::string generation_id;
  std::string result;
  bool input_unconfirmed = false;
  bool target_not_editable = false;
  friend bool operator==(const PasteRecoveredPayload&, const PasteRecoveredPayload&) = default;
};
VELMORA_JSON_DECLARE(PasteRecoveredPayload)

struct RealtimeCompletionInput {
  bool background_only = false;
  std::optional<LoginState> expected_login;
  std::optional<std::string> target_language;
  AssistantMode mode = AssistantMode::dictate;  // required
  std::string transcript;                       // required
  std::string result;                           // required
  std::uint64_t duration_ms = 0;
  std::optional<std::string> selected_text;
  std::string utterance_id;   // required
  std::string session_id;     // required
  std::string generation_id;  // required
  std::uint64_t billed_chars = 0;  // required
  std::optional<std::uint64_t> audio_duration_ms;
  bool is_sensitive = false;
  bool skip_history = false;
  std::optional<std::string> trace_id;
  friend bool operator==(const RealtimeCompletionInput&, const RealtimeCompletionInput&) = default;
};
VELMORA_JSON_DECLARE(RealtimeCompletionInput)

struct RealtimeFailureInput {
  std::optional<LoginState> expected_login;
  AssistantMode mode = AssistantMode::dictate;  // required
  std::string transcript;                       // empty when missing
  std::optional<std::string> selected_text;
  std::optional<std::string> utterance_id;
  std::optional<std::string> session_id;
  std::optional<std::string> generation_id;
  std::optional<std::string> scope;
  std::string code;        // required
  std::string message;     // required
  bool retryable = false;  // required
  std::uint64_t retry_after_ms = 0;
  bool skip_history = false;
  std::optional<std::string> trace_id;
  std::optional<RecorderFailurePresentation> recorder_feedback;
  friend bool operator==(const RealtimeFailureInput&, const RealtimeFailureInput&) = default;
};
VELMORA_JSON_DECLARE(RealtimeFailureInput)

struct AppPermission {
  PermissionKind kind = PermissionKind::microphone;
  PermissionStatus status = PermissionStatus::not_determined;
  bool required = false;
  std::optional<PermissionIssue> issue;  // omitted
  friend bool operator==(const AppPermission&, const AppPermission&) = default;
};
VELMORA_JSON_DECLARE(AppPermission)

struct PermissionState {
  AppPermission microphone;
  AppPermission accessibility;
  friend bool operator==(const PermissionState&, const PermissionState&) = default;
};
VELMORA_JSON_DECLARE(PermissionState)

struct PermissionRequiredPayload {
  PermissionKind kind = PermissionKind::microphone;
  std::string reason;
  friend bool operator==(const PermissionRequiredPayload&, const PermissionRequiredPayload&) = default;
};
VELMORA_JSON_DECLARE(PermissionRequiredPayload)

struct LoginResultPayload {
  std::string method;  // required
  std::optional<std::string> account;
  std::optional<std::string> pci;
  std::optional<std::string> pc;
  std::optional<std::string> tp;
  friend bool operator==(const LoginResultPayload&, const LoginResultPayload&) = default;
};
VELMORA_JSON_DECLARE(LoginResultPayload)

struct LoginEventPayload {
  std::string key;                        // required
  std::optional<json::RawJson> payload;   // any value, kept as its compact text
  friend bool operator==(const LoginEventPayload&, const LoginEventPayload&) = default;
};
VELMORA_JSON_DECLARE(LoginEventPayload)

}  // namespace velmora::records
