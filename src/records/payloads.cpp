/*
 * Maps the records that pass between the program and its web interface to JSON keys, and builds
 * the request that retries a failed generation. Each Record specialization holds a tuple of key
 * and member pairs, and the wrapper around a pair (required, defaulted, absent_null,
 * absent_omitted) settles how a missing value is treated. The macro lines further down name the
 * same types, so a new record needs its struct and declaration in the header, a specialization
 * here and a macro line after it. generation_retry_request fills one of these records from a
 * history item and asks reads_as_uuid whether the old id may go along.
 */
#include "records/payloads.h"

#include "common/json/record.h"

namespace velmora::json {

using namespace velmora::records;

template <>
struct Record<ProcessInput> {
  static constexpr std::string_view name = "ProcessInput";
  // Both optional members are absent_null, so a writer with no selection and no trace id still
  // emits both keys, each with the value null.
  static constexpr auto fields = std::make_tuple(
      required("mode", &ProcessInput::mode), required("transcript", &ProcessInput::transcript),
      absent_null("selectedText", &ProcessInput::selected_text), required("settings", &ProcessInput::settings),
      required("skipHistory", &ProcessInput::skip_history), absent_null("traceId", &ProcessInput::trace_id));
};

template <>
struct Record<ProcessResponse> {
  static constexpr std::string_view name = "ProcessResponse";
  static constexpr auto fields = std::make_tuple(
      required("result", &ProcessResponse::result), required("explanation", &ProcessResponse::explanation),
      required("item", &ProcessResponse::item), required("generationId", &ProcessResponse::generation_id),
      required("billedChars", &ProcessResponse::billed_chars),
      required("autoPasteSucceeded", &ProcessResponse::auto_paste_succeeded),
      required("forceRecorderResult", &ProcessResponse::force_recorder_result));
};

// DictationCompletedPayload is an alias of this type, so a changed key here also changes the
// "dictation:completed" event.
template <>
struct Record<AskExchange> {
  static constexpr std::string_view name = "AskExchange";
  static constexpr auto fields =
      std::make_tuple(required("input", &AskExchange::input), required("response", &AskExchange::response));
};

template <>
struct Record<GenerationRetryRequest> {
  using G = GenerationRetryRequest;
  static constexpr std::string_view name = "GenerationRetryRequest";
  // The two kinds of absence differ in the body: a polish retry with nothing else set is written
  // with type "POLISH", selectedText null and targetLanguage null, and has no retryOf key at all.
  static constexpr auto fields =
      std::make_tuple(required("type", &G::type), absent_null("selectedText", &G::selected_text),
                      absent_null("targetLanguage", &G::target_language), absent_omitted("retryOf", &G::retry_of));
};

template <>
struct Record<AskAnswer> {
  static constexpr std::string_view name = "AskAnswer";
  static constexpr auto fields =
      std::make_tuple(required("transcript", &AskAnswer::transcript), required("answer", &AskAnswer::answer),
                      required("createdAt", &AskAnswer::created_at));
};

template <>
struct Record<RecorderFailurePresentation> {
  using R = RecorderFailurePresentation;
  static constexpr std::string_view name = "RecorderFailurePresentation";
  static constexpr auto fields =
      std::make_tuple(required("severity", &R::severity), required("message", &R::message),
                      required("durationMs", &R::duration_ms), required("showMainWindow", &R::show_main_window),
                      required("action", &R::action));
};

// The recorder reads this payload as a map value: its keys in name order.
template <>
struct Record<PasteRecoveredPayload> {
  using P = PasteRecoveredPayload;
  static constexpr std::string_view name = "PasteRecoveredPayload";
  // The order of this tuple is the order of the written keys, and it differs on purpose from the
  // struct, which declares trace_id first. A new key must go in at its alphabetical place, not at
  // the end.
  static constexpr auto fields =
      std::make_tuple(required("generationId", &P::generation_id), required("inputUnconfirmed", &P::input_unconfirmed),
                      required("result", &P::result), required("targetNotEditable", &P::target_not_editable),
                      required("traceId", &P::trace_id));
};

template <>
struct Record<DictationFailedPayload> {
  using D = DictationFailedPayload;
  static constexpr std::string_view name = "DictationFailedPayload";
  // The absent_omitted entries drop their keys when empty, so a failure without feedback or trace
  // id is written with mode, transcript and message only.
  static constexpr auto fields =
      std::make_tuple(required("mode", &D::mode), required("transcript", &D::transcript),
                      required("message", &D::message), absent_omitted("recorderFeedback", &D::recorder_feedback),
                      absent_omitted("traceId", &D::trace_id));
};

template <>
struct Record<TargetApp> {
  static constexpr std::string_view name = "TargetApp";
  static constexpr auto fields =
      std::make_tuple(required("appName", &TargetApp::app_name), absent_omitted("bundleId", &TargetApp::bundle_id));
};

template <>
struct Record<HotkeyTrigger> {
  using H = HotkeyTrigger;
  static constexpr std::string_view name = "HotkeyTrigger";
  static constexpr auto fields = std::make_tuple(
      required("mode", &H::mode), required("onboardingActive", &H::onboarding_active),
      required("traceId", &H::trace_id), required("source", &H::source),
      required("triggeredAtUnixMs", &H::triggered_at_unix_ms), absent_omitted("scene", &H::scene));
};

template <>
struct Record<RealtimeCompletionInput> {
  using R = RealtimeCompletionInput;
  static constexpr std::string_view name = "RealtimeCompletionInput";
  // The page's argument object was a parsed value where the web interface was
  // built against: a key given twice keeps its last value.
  static constexpr Duplicates duplicates = Duplicates::later_wins;
  // A defaulted key that is missing leaves the member at its initializer, so durationMs reads as 0
  // and isSensitive as false. An initializer alone does not make a key optional: billed_chars also
  // starts at 0, yet input without billedChars is refused.
  static constexpr auto fields = std::make_tuple(
      defaulted("backgroundOnly", &R::background_only), absent_omitted("expectedLogin", &R::expected_login),
      absent_omitted("targetLanguage", &R::target_language), required("mode", &R::mode),
      required("transcript", &R::transcript), required("result", &R::result), defaulted("durationMs", &R::duration_ms),
      absent_omitted("selectedText", &R::selected_text), required("utteranceId", &R::utterance_id),
      required("sessionId", &R::session_id), required("generationId", &R::generation_id),
      required("billedChars", &R::billed_chars), absent_omitted("audioDurationMs", &R::audio_duration_ms),
      defaulted("isSensitive", &R::is_sensitive), defaulted("skipHistory", &R::skip_history),
      absent_omitted("traceId", &R::trace_id));
};

template <>
struct Record<RealtimeFailureInput> {
  using R = RealtimeFailureInput;
  static constexpr std::string_view name = "RealtimeFailureInput";
  // The page's argument object was a parsed value where the web interface was
  // built against: a key given twice keeps its last value.
  static constexpr Duplicates duplicates = Duplicates::later_wins;
  // Only mode, code, message and retryable must be present. The utterance, session and generation
  // ids that a completion requires are optional here, and a missing transcript reads as the empty
  // string, so code that handles a failure has to cope without them.
  static constexpr auto fields = std::make_tuple(
      absent_omitted("expectedLogin", &R::expected_login), required("mode", &R::mode),
      defaulted("transcript", &R::transcript), absent_omitted("selectedText", &R::selected_text),
      absent_omitted("utteranceId", &R::utterance_id), absent_omitted("sessionId", &R::session_id),
      absent_omitted("generationId", &R::generation_id), absent_omitted("scope", &R::scope),
      required("code", &R::code), required("message", &R::message), required("retryable", &R::retryable),
      defaulted("retryAfterMs", &R::retry_after_ms), defaulted("skipHistory", &R::skip_history),
      absent_omitted("traceId", &R::trace_id), absent_omitted("recorderFeedback", &R::recorder_feedback));
};

template <>
struct Record<AppPermission> {
  static constexpr std::string_view name = "AppPermission";
  // In the third entry the outer required is the wrapper function and AppPermission::required is
  // the bool member; the qualified name keeps the two apart.
  static constexpr auto fields =
      std::make_tuple(required("kind", &AppPermission::kind), required("status", &AppPermission::status),
                      required("required", &AppPermission::required), absent_omitted("issue", &AppPermission::issue));
};

template <>
struct Record<PermissionState> {
  static constexpr std::string_view name = "PermissionState";
  // Each half carries its own kind, and nothing here ties it to the key. AppPermission starts out
  // with kind microphone, so whoever fills accessibility must set the kind as well.
  static constexpr auto fields = std::make_tuple(required("microphone", &PermissionState::microphone),
                                                 required("accessibility", &PermissionState::accessibility));
};

template <>
struct Record<PermissionRequiredPayload> {
  static constexpr std::string_view name = "PermissionRequiredPayload";
  static constexpr auto fields = std::make_tuple(required("kind", &PermissionRequiredPayload::kind),
                                                 required("reason", &PermissionRequiredPayload::reason));
};

template <>
struct Record<LoginResultPayload> {
  using L = LoginResultPayload;
  static constexpr std::string_view name = "LoginResultPayload";
  static constexpr auto fields =
      std::make_tuple(required("method", &L::method), absent_omitted("account", &L::account),
                      absent_omitted("pci", &L::pci), absent_omitted("pc", &L::pc), absent_omitted("tp", &L::tp));
};

template <>
struct Record<LoginEventPayload> {
  static constexpr std::string_view name = "LoginEventPayload";
  static constexpr auto fields = std::make_tuple(required("key", &LoginEventPayload::key),
                                                 absent_omitted("payload", &LoginEventPayload::payload));
};

}  // namespace velmora::json

namespace velmora::records {

// These lines stand below the specializations because C++ wants an explicit specialization
// declared before the first use that would instantiate it. They are in velmora::records, where the
// header declares the types.
VELMORA_JSON_RECORD(ProcessInput)
VELMORA_JSON_RECORD(ProcessResponse)
VELMORA_JSON_RECORD(AskExchange)
VELMORA_JSON_RECORD(AskAnswer)
VELMORA_JSON_RECORD(GenerationRetryRequest)

namespace {

// Accepts both cases and compares characters directly, so the locale plays no part. Empty text
// passes, which is why callers settle the length first.
bool hex_digits(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Checks the 8-4-4-4-12 form: 32 digits and 4 hyphens make 36 characters. The length test comes
// first because it keeps the indexes and substr offsets below within the text. With hyphens at 8,
// 13, 18 and 23, the groups start at 0, 9, 14, 19 and 24.
bool hyphenated(std::string_view text) {
  if (text.size() != 36) return false;
  for (const std::size_t at : {8u, 13u, 18u, 23u}) {
    if (text[at] != '-') return false;
  }
  return hex_digits(text.substr(0, 8)) && hex_digits(text.substr(9, 4)) && hex_digits(text.substr(14, 4)) &&
         hex_digits(text.substr(19, 4)) && hex_digits(text.substr(24));
}

}  // namespace

// Picks the form by length and prefix, then leaves the rest to hex_digits or hyphenated. The
// braced form is 36 + 2 = 38 characters; 38 characters without braces fall through to the last
// line and fail its length test. Only the shape is checked, not the version or variant digits, so
// 32 zeros pass.
bool reads_as_uuid(std::string_view text) {
  if (text.size() == 32) return hex_digits(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return hyphenated(text.substr(1, 36));
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.starts_with(kUrn)) return hyphenated(text.substr(kUrn.size()));
  return hyphenated(text);
}

GenerationRetryRequest generation_retry_request(const HistoryItem& failed) {
  GenerationRetryRequest request;
  // Every mode other than "translate" is retried as a polish request, including one this code does
  // not know.
  request.type = failed.mode == "translate" ? "TRANSLATE" : "POLISH";
  request.selected_text = failed.selected_text;
  request.target_language = failed.target_language;
  // An id that is missing or has another shape leaves retry_of empty, and the key is then left out
  // of the body. An accepted id is copied unchanged, so braces, prefix and letter case stay as
  // they were.
  if (failed.generation_id.has_value() && reads_as_uuid(*failed.generation_id)) request.retry_of = failed.generation_id;
  return request;
}
VELMORA_JSON_RECORD(RecorderFailurePresentation)
VELMORA_JSON_RECORD(DictationFailedPayload)
VELMORA_JSON_RECORD(PasteRecoveredPayload)
VELMORA_JSON_RECORD(TargetApp)
VELMORA_JSON_RECORD(HotkeyTrigger)
VELMORA_JSON_RECORD(RealtimeCompletionInput)
VELMORA_JSON_RECORD(RealtimeFailureInput)
VELMORA_JSON_RECORD(AppPermission)
VELMORA_JSON_RECORD(PermissionState)
VELMORA_JSON_RECORD(PermissionRequiredPayload)
VELMORA_JSON_RECORD(LoginResultPayload)
VELMORA_JSON_RECORD(LoginEventPayload)

}  // namespace velmora::records
