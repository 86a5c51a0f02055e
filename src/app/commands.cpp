// The command table: every command the pages can invoke, one row each.
//
// To add a command:
// 1. Write its body in the app/ file of its subsystem (or here for the
//    application core): `void <name>_command(CommandCall& call, <arguments in
//    row order>)`, settling `call.reply` once; the module it drives does the
//    work, the body only wires it.
// 2. Add its row to kCommands under its subsystem: name, args(...) with each
//    JSON key and C++ type (the forms below, or arg<T>("key")), what the call
//    needs, its error form, its run mode (sync on the delivering thread; task
//    or task_pool when it waits on anything) and body<...>. command_rows.h
//    says how the arguments are read.
// 3. Build velmora_ui: its build rewrites ui/src/commands.generated.ts from
//    this table (ui/scripts/write-command-list.mjs), and the page's `invoke`
//    then takes the new name with its argument keys. Renaming or removing a
//    row makes every page call of the old name fail the page's type check.
// The script reads the rows as written here: one row(...) per command, its
// name a string literal, its arguments in args(...).

#include "app/commands.h"

#include <algorithm>

#include "app_exit/app_exit.h"
#include "channel/channel.h"
#include "crash_reporting/native_crash.h"
#include "diagnostics/diagnostics.h"
#include "history_export/export_texts.h"
#include "history_export/share_image.h"
#include "history_store/history_query_json.h"
#include "app/account_wiring.h"
#include "app/command_rows.h"
#include "app/dictation_commands.h"
#include "app/history_commands.h"
#include "app/hot_word_commands.h"
#include "app/service_commands.h"
#include "app/telemetry_commands.h"
#include "app/update_commands.h"
#include "app/window_commands.h"
#include "app/island_wiring.h"
#include "app/campaign_commands.h"
#include "app/native_audio_commands.h"
#include "app/recording_commands.h"
#include "core/log.h"
#include "shell/reply.h"
#include "records/payload_enums.h"
#include "records/payloads.h"
#include "records/dictation_settings.h"
#include "store/local_store_access.h"
#include "records/login_state.h"
#include "store/store_settings.h"

namespace velmora::app {
namespace {

// --- argument forms ----------------------------------------------------------
// The row's types, named once; any other type is written in the row as arg<T>.

constexpr auto text(std::string_view key) { return arg<std::string>(key); }
constexpr auto opt_text(std::string_view key) { return arg<std::optional<std::string>>(key); }
constexpr auto boolean(std::string_view key) { return arg<bool>(key); }
constexpr auto opt_boolean(std::string_view key) { return arg<std::optional<bool>>(key); }
// Unsigned, so a negative number refuses the call before the body runs; integer() below is the
// form for values that may be negative, such as the millisecond bounds of
// get_local_history_characters.
constexpr auto count(std::string_view key) { return arg<std::uint64_t>(key); }
constexpr auto integer(std::string_view key) { return arg<std::int64_t>(key); }
constexpr auto opt_small_count(std::string_view key) { return arg<std::optional<std::uint16_t>>(key); }
constexpr auto list_of_text(std::string_view key) { return arg<std::vector<std::string>>(key); }
// Each element is read as a std::uint8_t: 255 is accepted, while 256 refuses the whole call.
constexpr auto bytes(std::string_view key) { return arg<std::vector<std::uint8_t>>(key); }
constexpr auto any_json(std::string_view key) { return arg<json::RawJson>(key); }
constexpr auto channel(std::string_view key) { return arg<shell::ChannelSender>(key); }
// The key is fixed here rather than passed in, so the rows that use this form all ask the page for
// the same argument name.
constexpr auto signed_params() { return arg<realtime::RealtimeTicketSignedParameters>("signedParams"); }
constexpr auto expected_login() { return arg<records::LoginState>("expectedLogin"); }
// Same key as expected_login(), but the call may leave it out; the body then receives an empty
// optional and has to decide what a call without a login means.
constexpr auto opt_expected_login() { return arg<std::optional<records::LoginState>>("expectedLogin"); }

// The two flags most rows combine. Only needs_state has an entry in the table of missing_state;
// needs_app adds no check there. In set_settings_command a local reference of the same name hides
// this constant.
constexpr unsigned app_state = needs_app | needs_state;

// --- bodies of the application core ----------------------------------------

void acknowledge_app_exit_command(CommandCall& call, const std::string& request_id) {
  // The label tells the exit module which page answered, and the request id which exit request it
  // answered.
  app_exit::acknowledge_app_exit(call.app->state<app_exit::AppExitState>(), call.label, request_id);
  // Replies carry JSON text, so a command without a result answers the literal null; an empty
  // string would not be valid JSON.
  call.resolve("null");
}

void restart_app_command(CommandCall& call) {
  app_exit::restart_app(*call.app);
  call.resolve("null");
}

void get_channel_diagnostics_command(CommandCall& call) {
  auto& state = call.app_state();
  // The install channel is passed as a function, so the store is entered only when the diagnostics
  // ask for it. The result is JSON text already and goes out unquoted.
  call.resolve(channel::get_channel_diagnostics(
      [&state] { return state.with_store([](const state::StoreAccess& store) { return store.install_channel(); }); }));
}

void write_diagnostic_log_command(CommandCall& call, const diagnostics::ClientLogEntry& entry) {
  diagnostics::write_diagnostic_log(entry);
  call.resolve("null");
}

void get_settings_command(CommandCall& call) {
  // The lambda only fetches the result. The reply is settled after with_store has returned, so
  // answering the page is not part of the store access.
  auto settings = call.app_state().with_store([](const state::StoreAccess& store) { return store.settings_json(); });
  if (settings.has_value()) {
    call.resolve(settings.value());
  } else {
    call.reply.reject_message(settings.error().message);
  }
}

// The anonymous crash-reporting id of this device; the device id is made and
// stored on first use.
void get_sentry_user_id_command(CommandCall& call) {
  // Takes the access as non-const, unlike the read-only commands around it, because
  // ensure_device_id may have to store a new id.
  auto user_id = call.app_state().with_store([](state::StoreAccess& store) {
    return crash_reporting::get_sentry_user_id([&store]() -> Result<std::string> {
      auto device_id = store.ensure_device_id();
      if (!device_id.has_value()) return device_id.error();
      // Two layers are checked in turn: the outer result says whether the store failed, and the
      // inner optional whether it has an id to give. An empty optional is turned into an error
      // here, so the dereference below has a value.
      if (!device_id.value().has_value()) {
        return make_error(ErrorCode::unavailable, "the device id is not available in this build");
      }
      return *device_id.value();
    });
  });
  if (user_id.has_value()) {
    // The id is plain text and has to be quoted to become a JSON string, whereas get_settings
    // passes on text that is JSON already.
    call.resolve(shell::json_quote(user_id.value()));
  } else {
    call.reply.reject_message(user_id.error().message);
  }
}

void is_legacy_installation_command(CommandCall& call) {
  auto legacy =
      call.app_state().with_store([](const state::StoreAccess& store) { return store.legacy_installation(); });
  if (legacy.has_value()) {
    // The words true and false are JSON literals as they stand, so the page receives a boolean and
    // not a string.
    call.resolve(legacy.value() ? "true" : "false");
  } else {
    call.reply.reject_message(legacy.error().message);
  }
}

void set_settings_command(CommandCall& call, const records::DictationSettings& requested) {
  // The steps of the settings command are looked up at run time. Where nothing registered them,
  // the command answers like one that is not built, and it does so before anything has been
  // changed.
  auto* neighbours = call.app->try_state<store::SettingsCommandNeighbours>();
  if (neighbours == nullptr) {
    not_built(call);
    return;
  }
  auto& app_state = call.app_state();
  // Only a yes or no leaves the callback; the store pointer does not, so it is not used outside a
  // with_store call.
  const bool have_store = app_state.with_store(
      [](state::StoreAccess& access) { return store::local_store_of(access) != nullptr; });
  if (!have_store) {
    not_built(call);
    return;
  }
  // A copy, because the two callbacks set below belong to this call. They capture call and
  // app_state by reference, so they are valid only while this body runs and must not be kept in
  // the shared steps.
  store::SetSettingsSteps steps = neighbours->steps;
  steps.with_store = [&app_state](const std::function<void(store::LocalStore&)>& work) {
    // Fetches the store again for each piece of work and dereferences it without a test, relying
    // on the have_store check above. Removing that check would leave a null pointer to be
    // dereferenced here.
    app_state.with_store([&](state::StoreAccess& access) { work(*store::local_store_of(access)); });
  };
  steps.emit_all = [&call](const std::string& event, const std::string& payload) {
    call.app->shell().emit_all(event, payload);
  };
  auto stored = store::set_settings(steps, requested);
  if (stored.has_value()) {
    // The answer is written from the settings that set_settings returned, not from the requested
    // ones, so a page that wants to show the outcome should take it from the reply.
    call.resolve(records::write_dictation_settings_json(stored.value()));
  } else {
    call.reply.reject_message(stored.error().message);
  }
}

// --- the table ---------------------------------------------------------------

constexpr RunMode sync = RunMode::sync;
// The handler below tells only sync apart: task and task_pool rows both go through the same spawn
// call. A row marked sync runs on the delivering thread and holds it until the body returns.
constexpr RunMode task = RunMode::task;
constexpr RunMode task_pool = RunMode::task_pool;
// The form shapes what reject_with sends: message gives a bare JSON string, while the two below
// give an object with a status and a code. A body that calls reply.reject_message directly passes
// no form, so the row's choice has no effect there.
constexpr ErrorForm message = ErrorForm::message;
constexpr ErrorForm service_error = ErrorForm::service_error;
constexpr ErrorForm retry_error = ErrorForm::retry_error;

// clang-format off
const CommandSpec kCommands[] = {
    // Application core
    row("acknowledge_app_exit", args(text("requestId")), needs_webview, message, sync, body<acknowledge_app_exit_command>),
    row("get_channel_diagnostics", args(), needs_state, message, sync, body<get_channel_diagnostics_command>),
    row("get_sentry_user_id", args(), needs_state, message, sync, body<get_sentry_user_id_command>),
    row("restart_app", args(), needs_app, message, sync, body<restart_app_command>),
    row("write_diagnostic_log", args(arg<diagnostics::ClientLogEntry>("entry")), needs_nothing, message, sync, body<write_diagnostic_log_command>),
    // Local store and settings
    row("get_settings", args(), needs_state, message, sync, body<get_settings_command>),
    row("is_legacy_installation", args(), needs_state, message, sync, body<is_legacy_installation_command>),
    row("set_settings", args(arg<records::DictationSettings>("settings")), app_state, message, sync, body<set_settings_command>),
    // Dictation control
    row("cancel_dictation", args(opt_text("traceId")), app_state, message, sync, body<cancel_dictation_command>),
    row("close_ask_result", args(), app_state, message, sync, body<close_ask_result_command>),
    row("complete_realtime_dictation", args(arg<records::RealtimeCompletionInput>("input")), app_state, message, task_pool, body<complete_realtime_dictation_command>),
    row("finish_dictation", args(opt_text("traceId"), opt_boolean("preservePasteRecovery")), app_state, message, sync, body<finish_dictation_command>),
    row("get_ask_result", args(), needs_state, message, sync, body<get_ask_result_command>),
    row("get_recorder_mode", args(), needs_state, message, sync, body<get_recorder_mode_command>),
    row("notify_input_stopped", args(text("traceId")), app_state, message, sync, body<notify_input_stopped_command>),
    row("record_realtime_failure", args(arg<records::RealtimeFailureInput>("input")), app_state, message, sync, body<record_realtime_failure_command>),
    row("recorder_ready", args(opt_text("traceId")), app_state | needs_window, message, sync, body<recorder_ready_command>),
    row("set_active_mode", args(arg<records::AssistantMode>("mode")), app_state, message, sync, body<set_active_mode_command>),
    row("set_dictation_context", args(text("text")), needs_state, message, sync, body<set_dictation_context_command>),
    row("set_hotkey_capture_mode", args(boolean("active")), app_state | needs_webview, message, sync, body<set_hotkey_capture_mode_command>),
    row("set_onboarding_active", args(boolean("active")), app_state, message, sync, body<set_onboarding_active_command>),
    row("stop_dictation", args(), app_state, message, sync, body<stop_dictation_command>),
    row("toggle_dictation", args(), app_state, message, sync, body<toggle_dictation_command>),
    row("update_transcript", args(text("transcript")), needs_app, message, sync, body<update_transcript_command>),
    row("write_clipboard", args(text("text")), needs_app, message, sync, body<write_clipboard_command>),
    // Native audio capture
    row("cancel_native_audio_capture", args(opt_text("captureId")), needs_capture, message, task_pool, body<cancel_native_audio_capture_command>),
    row("get_permission_state", args(), needs_app, message, sync, body<get_permission_state_command>),
    row("list_audio_input_devices", args(), app_state | needs_capture, message, task_pool, body<list_audio_input_devices_command>),
    row("open_permission_settings", args(arg<records::PermissionKind>("kind")), app_state, message, sync, body<open_permission_settings_command>),
    row("prepare_native_audio_capture", args(text("traceId")), app_state | needs_capture, message, task_pool, body<prepare_native_audio_capture_command>),
    row("report_permission_required", args(arg<records::PermissionRequiredPayload>("payload")), app_state, message, sync, body<report_permission_required_command>),
    row("request_permission", args(arg<records::PermissionKind>("kind")), app_state, message, task, body<request_permission_command>),
    row("start_native_audio_capture", args(text("traceId")), app_state | needs_window | needs_capture, message, task_pool, body<start_native_audio_capture_command>),
    row("stop_native_audio_capture", args(text("captureId")), needs_capture, message, task_pool, body<stop_native_audio_capture_command>),
    row("sync_permission_state", args(arg<records::PermissionState>("next")), app_state, message, sync, body<sync_permission_state_command>),
    // Speech service client
    row("get_realtime_ticket", args(signed_params()), app_state, service_error, task, body<get_realtime_ticket_command>),
    row("get_realtime_ticket_signing_context", args(), app_state, service_error, sync, body<get_realtime_ticket_signing_context_command>),
    row("get_speech_statistics", args(signed_params()), app_state, service_error, task, body<get_speech_statistics_command>),
    row("get_target_languages", args(signed_params()), app_state, message, task, body<get_target_languages_command>),
    row("get_weekly_usage", args(signed_params()), app_state, service_error, task, body<get_weekly_usage_command>),
    // Account and login
    row("clear_login_state", args(), app_state, message, sync, body<clear_login_state_command>),
    row("get_login_state", args(), needs_state, message, sync, body<get_login_state_command>),
    row("logout_account", args(), needs_app, message, task, body<logout_account_command>),
    row("open_login_window", args(arg<std::optional<account::LoginWindowRequest>>("request")), needs_app, message, task, body<open_login_window_command>),
    row("open_privacy_policy", args(), needs_app, message, sync, body<open_privacy_policy_command>),
    row("open_terms_of_service", args(), needs_app, message, sync, body<open_terms_of_service_command>),
    row("reconcile_realtime_auth_failure", args(), needs_app, message, task, body<reconcile_realtime_auth_failure_command>),
    row("refresh_account_info", args(), needs_app, message, task, body<refresh_account_info_command>),
    row("report_login_event", args(arg<records::LoginEventPayload>("payload")), needs_nothing, message, sync, body<report_login_event_command>),
    row("restore_account_session", args(), needs_app, message, task, body<restore_account_session_command>),
    row("set_login_state", args(arg<records::LoginResultPayload>("payload")), app_state, message, sync, body<set_login_state_command>),
    // Windows, overlays and tray
    row("close_language_picker", args(), needs_app, message, sync, body<close_language_picker_command>),
    row("dismiss_island_notice", args(count("id")), needs_app, message, sync, body<dismiss_island_notice_command>),
    row("get_app_launch_popup", args(opt_boolean("force")), needs_app | needs_webview, message, task, body<get_app_launch_popup_command>),
    row("get_homepage_activity", args(), needs_app, message, task, body<get_homepage_activity_command>),
    row("hide_settings_window", args(), needs_window, message, sync, body<hide_settings_window_command>),
    row("island_notice_presented", args(count("id")), needs_app, message, sync, body<island_notice_presented_command>),
    row("island_notice_subscribe", args(), needs_app, message, sync, body<island_notice_subscribe_command>),
    row("main_renderer_ready", args(), app_state, message, sync, body<main_renderer_ready_command>),
    row("mark_app_launch_popup_shown", args(text("token")), needs_app | needs_webview, message, sync, body<mark_app_launch_popup_shown_command>),
    row("open_app_launch_popup_link", args(text("token")), needs_app | needs_webview, message, sync, body<open_app_launch_popup_link_command>),
    row("open_homepage_activity_link", args(text("url")), needs_app, message, sync, body<open_homepage_activity_link_command>),
    row("open_island_update", args(count("id")), needs_app, message, sync, body<open_island_update_command>),
    row("open_language_picker", args(arg<windows::LanguagePickerAnchor>("anchor")), needs_app | needs_webview, message, task, body<open_language_picker_command>),
    row("open_settings_window", args(opt_text("tab")), needs_app, message, task, body<open_settings_window_command>),
    row("present_update_notice", args(), needs_app, message, sync, body<present_update_notice_command>),
    row("select_target_language", args(text("targetLanguage"), text("sourceWindow")), needs_app, message, sync, body<select_target_language_command>),
    row("set_hot_word_toast_visible", args(boolean("visible")), needs_app, message, sync, body<set_hot_word_toast_visible_command>),
    row("set_recorder_cursor_passthrough", args(boolean("ignore")), needs_app, message, sync, body<set_recorder_cursor_passthrough_command>),
    row("set_recorder_duration_warning_visible", args(boolean("visible")), needs_app, message, sync, body<set_recorder_duration_warning_visible_command>),
    row("set_recorder_shortcut_tip_visible", args(boolean("visible"), opt_boolean("transient"), arg<std::optional<windows::RecorderNoticeFrame>>("frame"), opt_text("sessionId")),
     app_state, message, sync, body<set_recorder_shortcut_tip_visible_command>),
    // Local recordings and recovery
    row("append_local_recording", args(text("utteranceId"), text("pcmBase64")), needs_state, message, sync, body<append_local_recording_command>),
    row("begin_local_recording", args(arg<recordings::BeginLocalRecordingInput>("input")), needs_state, message, sync, body<begin_local_recording_command>),
    row("cleanup_history_audio", args(), app_state, message, sync, body<cleanup_history_audio_command>),
    row("discard_local_recording", args(text("utteranceId")), needs_state, message, sync, body<discard_local_recording_command>),
    row("finalize_history_audio", args(arg<recordings::FinalizeHistoryAudioInput>("input")), needs_app, message, task_pool, body<finalize_history_audio_command>),
    row("recover_local_recording", args(signed_params(), text("utteranceId")), needs_app, retry_error, task_pool, body<recover_local_recording_command>),
    row("resolve_failed_history_retry", args(text("historyId"), expected_login()), needs_app, retry_error, sync, body<resolve_failed_history_retry_command>),
    row("retry_failed_history", args(text("historyId"), signed_params(), arg<std::optional<history_retry::HistoryRetrySnapshot>>("serverSnapshot"), opt_expected_login()),
     needs_app, retry_error, task_pool, body<retry_failed_history_command>),
    row("save_history_audio", args(text("historyId")), needs_app, message, task_pool, body<save_history_audio_command>),
    row("update_local_recording", args(arg<recordings::UpdateLocalRecordingInput>("input")), needs_state, message, sync, body<update_local_recording_command>),
    // Local history and export
    row("clear_history", args(opt_expected_login()), app_state, message, sync, body<clear_history_command>),
    row("delete_history", args(text("id"), opt_expected_login()), app_state, message, sync, body<delete_history_command>),
    row("delete_history_batch", args(list_of_text("ids"), expected_login()), needs_app, message, task_pool, body<delete_history_batch_command>),
    row("export_history_document", args(list_of_text("ids"), expected_login(), arg<history_export::ExportLanguage>("language")),
     needs_app | needs_webview, message, task_pool, body<export_history_document_command>),
    row("get_history_item", args(text("id"), expected_login()), needs_state, message, sync, body<get_history_item_command>),
    row("get_local_history_characters", args(integer("startMs"), integer("endMs"), expected_login()), needs_app, message, task_pool, body<get_local_history_characters_command>),
    row("get_local_history_usage", args(text("mode"), expected_login()), needs_app, message, task_pool, body<get_local_history_usage_command>),
    row("has_local_history", args(), needs_state, message, sync, body<has_local_history_command>),
    row("list_history", args(), needs_state, message, sync, body<list_history_command>),
    row("list_history_ids", args(arg<history_store::HistoryQuery>("query"), expected_login()), needs_app, message, task_pool, body<list_history_ids_command>),
    row("list_history_page", args(arg<history_store::HistoryQuery>("query"), expected_login()), needs_app, message, task_pool, body<list_history_page_command>),
    row("save_share_image", args(arg<history_export::SaveShareImageInput>("input")), needs_nothing, message, sync, body<save_share_image_command>),
    row("set_history_retention", args(boolean("keepHistory"), opt_small_count("historyRetentionDays"), expected_login()),
     app_state, message, sync, body<set_history_retention_command>),
    // Personalization and hot words
    row("batch_delete_hot_words", args(signed_params(), list_of_text("hotWordIds")), needs_app, service_error, task, body<batch_delete_hot_words_command>),
    row("create_hot_word", args(signed_params(), text("word")), needs_app, service_error, task, body<create_hot_word_command>),
    row("create_hot_words", args(signed_params(), arg<std::vector<hot_words::HotWordUpload>>("items")), needs_app, service_error, task, body<create_hot_words_command>),
    row("delete_hot_word", args(signed_params(), text("hotWordId")), needs_app, service_error, task, body<delete_hot_word_command>),
    row("get_account_polish_config", args(signed_params(), expected_login()), needs_app, service_error, task, body<get_account_polish_config_command>),
    row("import_hot_words", args(signed_params(), text("fileName"), bytes("bytes")), needs_app, service_error, task, body<import_hot_words_command>),
    row("list_hot_words", args(signed_params(), count("page"), count("limit"), opt_text("keyword")), needs_app, service_error, task, body<list_hot_words_command>),
    row("submit_generation_correction", args(signed_params(), arg<personalization::GenerationCorrectionPayload>("payload")), needs_app, service_error, task, body<submit_generation_correction_command>),
    row("submit_suggestion_action", args(signed_params(), text("correctionId"), text("action"), list_of_text("words")),
     needs_app, service_error, task, body<submit_suggestion_action_command>),
    row("update_account_polish_config", args(signed_params(), expected_login(), any_json("patch")), needs_app, service_error, task, body<update_account_polish_config_command>),
    row("update_hot_word", args(signed_params(), text("hotWordId"), text("word")), needs_app, service_error, task, body<update_hot_word_command>),
    // Updates
    row("check_for_update", args(arg<updates::UpdateCheckEntry>("entry")), needs_app | needs_pending, message, task, body<check_for_update_command>),
    row("install_update", args(opt_text("offerId"), channel("onEvent")), needs_app | needs_pending, message, task, body<install_update_command>),
    // Telemetry and feedback
    row("get_telemetry_system_info", args(), needs_nothing, message, sync, body<get_telemetry_system_info_command>),
    row("send_telemetry_event", args(arg<telemetry::TelemetryEventParams>("event")), app_state, message, task, body<send_telemetry_event_command>),
    row("submit_feedback", args(arg<feedback::FeedbackSubmission>("payload")), app_state, message, task, body<submit_feedback_command>),
};
// clang-format on

// Sorted by name length, then bytes: a lookup compares only names of the
// caller's length, in place.
bool shorter_or_before(std::string_view left, std::string_view right) {
  // Length decides first, so restart_app (11 characters) comes before get_settings (12) although r
  // follows g. At equal length the bytes decide: get_settings comes before set_settings. Equal
  // names give false both ways, as std::sort requires of its comparison.
  if (left.size() != right.size()) return left.size() < right.size();
  return left < right;
}

const std::vector<const CommandSpec*>& sorted_commands() {
  // Built on the first lookup and then shared; the initialization of a local static runs once even
  // when several threads arrive together. The entries point into kCommands, which lives as long as
  // the program, so the table itself can stay grouped by subsystem.
  static const std::vector<const CommandSpec*> sorted = [] {
    std::vector<const CommandSpec*> entries;
    for (const auto& row : kCommands) entries.push_back(&row);
    // Names must be unique in the table. With two equal ones the sort may leave them in either
    // order, and the lookup would find only the one that came first.
    std::sort(entries.begin(), entries.end(),
              [](const CommandSpec* left, const CommandSpec* right) { return shorter_or_before(left->name, right->name); });
    return entries;
  }();
  return sorted;
}

// Gives the JSON text of a rejection. In the two object forms the status is fixed at 501 and
// retryable at false, so rejections of one form differ only in code and text.
std::string error_value(ErrorForm form, std::string_view code, const std::string& text) {
  switch (form) {
    case ErrorForm::service_error:
      // Code and text both pass through json_quote, so a quotation mark or backslash inside them
      // cannot break the object. The retry form below has the same members except traceId.
      return "{\"status\":501,\"code\":" + shell::json_quote(std::string(code)) + ",\"message\":" +
             shell::json_quote(text) + ",\"retryable\":false,\"traceId\":\"\"}";
    case ErrorForm::retry_error:
      return "{\"status\":501,\"code\":" + shell::json_quote(std::string(code)) + ",\"message\":" +
             shell::json_quote(text) + ",\"retryable\":false}";
    // These forms carry text alone, so the code is dropped. For example, a message row that is not
    // built sends just the quoted sentence saying so.
    case ErrorForm::message:
    case ErrorForm::invalid:
      break;
  }
  return shell::json_quote(text);
}

// The state objects a command needs, by parameter name and registered name.
std::optional<std::string> missing_state(const state::App& app, const CommandSpec& row) {
  // Ties a flag to the two names the error text shows: the parameter and the name the object is
  // registered under. A new flag that stands for a state object needs an entry here, or its
  // absence goes unnoticed by this check.
  struct Needed {
    Needs flag;
    std::string_view parameter;
    std::string_view name;
  };
  static constexpr Needed kStates[] = {
      {needs_state, "state", state::AppState::kStateName},
      {needs_capture, "capture", kNativeAudioCaptureState},
      {needs_pending, "pending", kPendingUpdateState},
  };
  for (const auto& needed : kStates) {
    // Stops at the first gap in table order: list_audio_input_devices needs both state and
    // capture, and with both missing the page is told about state. Flags without an entry, such as
    // needs_webview, are not examined.
    if ((row.needs & needed.flag) != 0 && !app.states().contains(needed.name)) {
      return missing_state_message(row.name, needed.parameter, needed.name);
    }
  }
  return std::nullopt;
}

// Reads the arguments and runs the body. Runs on the delivering thread for a
// sync command and in the task for the others.
void run_call(state::App& app, const CommandSpec& row, json::TokenBuffer tokens, std::string label,
              shell::Reply reply) {
  // The call is put together before anything is checked, so each refusal below can already answer
  // through its reply. The label and the reply are moved in and must not be used from the
  // parameters afterwards.
  CommandCall call{&app, &row, std::move(label), std::move(reply)};
  if (row.param_count == 0) {
    // Nothing is read, but a call whose arguments are not an object is still
    // a faulty call.
    if (!json::holds_one_object(tokens)) {
      // Sent as a plain message whatever the row's error form is, so a page calling a
      // service_error command must also expect a bare string when its arguments are faulty.
      call.reply.reject_message("invalid args for command `" + std::string(row.name) +
                                "`: the arguments are not a JSON object");
      return;
    }
    // The null pointer is fine because the row's runner touches the argument object only when the
    // row declares at least one argument.
    row.run(call, nullptr);
    return;
  }
  // Reading params[0] requires at least one declared argument, which the branch above has made
  // certain. The tokens are consumed here, so the arguments can be read only through the resulting
  // object.
  auto arguments = json::ArgumentObject::from_tokens(std::move(tokens), row.name, row.params[0].key);
  if (!arguments.has_value()) {
    call.reply.reject_message(arguments.error().message);
    return;
  }
  // The argument object lives in this frame only. The row's runner reads the values out of it and
  // moves them into the body, so a body that defers work must carry those values along, not a
  // pointer to this object.
  row.run(call, &arguments.value());
}

}  // namespace

// The shape comes from the row, so the same code and message reach the page as an object from
// create_hot_word and as a plain string from get_settings. The return value is the one
// reply.reject gives.
bool CommandCall::reject_with(std::string_view code, const std::string& message) {
  return reply.reject(error_value(row->errors, code, message));
}

std::string missing_state_message(std::string_view command, std::string_view parameter, std::string_view state_name) {
  // For get_settings without its state the text begins: command get_settings cannot run: its state
  // `state` (followed by the registered name). Both names are given because the parameter alone
  // does not say which object has to be registered.
  return "command " + std::string(command) + " cannot run: its state `" + std::string(parameter) + "` (" +
         std::string(state_name) + ") is not registered yet";
}

// A false return means the reply has been rejected already, so the caller has to return without
// settling it again. The row runner asks this after reading the arguments and before the body, so
// a call with both a faulty argument and a missing state reports the argument.
bool states_registered(CommandCall& call) {
  if (auto missing = missing_state(*call.app, *call.row)) {
    call.reply.reject_message(*missing);
    return false;
  }
  return true;
}

void not_built(CommandCall& call) {
  // Serves two cases: rows declared with unbuilt, and a built body such as set_settings_command
  // that finds a part it depends on absent. It settles the reply, so the caller must return right
  // after it.
  call.reject_with("COMMAND_NOT_AVAILABLE", std::string(call.row->name) + " is not available in this build");
}

// The span covers the table in its written order, not the sorted lookup order, and stays valid for
// the whole program because the array is static.
std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  const auto& sorted = sorted_commands();
  // The search must use the very ordering the entries were sorted by, which is why both go through
  // shorter_or_before; changing the order in one place only would make existing commands
  // impossible to find.
  auto found = std::lower_bound(sorted.begin(), sorted.end(), name, [](const CommandSpec* row, std::string_view wanted) {
    return shorter_or_before(row->name, wanted);
  });
  // The search returns the first entry not before the wanted name, which need not be a match. The
  // unknown name get_setting, 11 characters long, lands on restart_app and is turned away by this
  // comparison; a name past the last entry gives end, which must be tested before it is
  // dereferenced.
  if (found == sorted.end() || (*found)->name != name) return nullptr;
  return *found;
}

bool invoke_handler(state::App& app, shell::Invocation& invocation) {
  const CommandSpec* row = find_command(invocation.command);
  // False means only that no row has this name; the reply is left unsettled, so answering is up to
  // the caller. True means the call was taken on, not that it succeeded.
  if (row == nullptr) return false;
  if (row->mode == RunMode::sync) {
    // Runs to the end of the body before returning. The label and reply are passed as copies, so
    // the invocation keeps its own, while its argument tokens are taken.
    run_call(app, *row, shell::take_argument_tokens(invocation), invocation.label, invocation.reply);
    return true;
  }
  // Nothing is read here: the task owns the whole call, and nothing cancels it.
  app.runtime().spawn([&app, row, arguments = shell::Invocation{{}, std::move(invocation.args_json), {}, {},
                                                                 std::move(invocation.args)},
                       label = invocation.label, reply = invocation.reply]() mutable {
    // Tokenizing happens here, in the task, so a large argument text does not hold up the
    // delivering thread. The rebuilt invocation carries only the arguments; the command is known
    // from the row, and label and reply travel beside it. The App is captured by reference and
    // must outlive the task, while the row pointer refers to the static table.
    run_call(app, *row, shell::take_argument_tokens(arguments), std::move(label), reply);
  });
  // Returned before the task has necessarily started, so a faulty argument or a failing body shows
  // up only through the reply.
  return true;
}

}  // namespace velmora::app
