#include "app/commands.h"

#include <algorithm>

#include "app_exit.h"
#include "channel/channel.h"
#include "crash_reporting/native_crash.h"
#include "diagnostics/diagnostics.h"
#include "app/history_commands.h"
#include "app/native_audio_commands.h"
#include "core/log.h"
#include "shell/reply.h"
#include "store/local_store_access.h"
#include "store/store_settings.h"

namespace velmora::lib {
namespace {

using nlohmann::json;

// --- parameter forms --------------------------------------------------------

constexpr ParamSpec text(std::string_view key) { return {key, ArgKind::text, false, {}}; }
constexpr ParamSpec opt_text(std::string_view key) { return {key, ArgKind::text, true, {}}; }
constexpr ParamSpec boolean(std::string_view key) { return {key, ArgKind::boolean, false, {}}; }
constexpr ParamSpec opt_boolean(std::string_view key) { return {key, ArgKind::boolean, true, {}}; }
constexpr ParamSpec count(std::string_view key) { return {key, ArgKind::count, false, {}}; }
constexpr ParamSpec integer(std::string_view key) { return {key, ArgKind::integer, false, {}}; }
constexpr ParamSpec opt_small_count(std::string_view key) { return {key, ArgKind::small_count, true, {}}; }
constexpr ParamSpec list_of_text(std::string_view key) { return {key, ArgKind::list_of_text, false, {}}; }
constexpr ParamSpec list_of(std::string_view key, std::string_view record) {
  return {key, ArgKind::list_of_record, false, record};
}
constexpr ParamSpec bytes(std::string_view key) { return {key, ArgKind::bytes, false, {}}; }
constexpr ParamSpec any_json(std::string_view key) { return {key, ArgKind::any_json, false, {}}; }
constexpr ParamSpec enumeration(std::string_view key, std::string_view type) {
  return {key, ArgKind::enumeration, false, type};
}
constexpr ParamSpec record(std::string_view key, std::string_view type) { return {key, ArgKind::record, false, type}; }
constexpr ParamSpec opt_record(std::string_view key, std::string_view type) {
  return {key, ArgKind::record, true, type};
}
constexpr ParamSpec channel(std::string_view key) { return {key, ArgKind::channel, false, {}}; }
constexpr ParamSpec signed_params() { return record("signedParams", "RealtimeTicketSignedParameters"); }
constexpr ParamSpec expected_login() { return record("expectedLogin", "LoginState"); }
constexpr ParamSpec opt_expected_login() { return opt_record("expectedLogin", "LoginState"); }

constexpr unsigned app_state = needs_app | needs_state;

// --- bodies of the application core ----------------------------------------

void acknowledge_app_exit_command(CommandCall& call) {
  app_exit::acknowledge_app_exit(call.app->state<app_exit::AppExitState>(), call.label, call.text(0));
  call.resolve("null");
}

void restart_app_command(CommandCall& call) {
  app_exit::restart_app(*call.app);
  call.resolve("null");
}

void get_channel_diagnostics_command(CommandCall& call) {
  auto& state = call.app_state();
  call.resolve(channel::get_channel_diagnostics(
      [&state] { return state.with_store([](const state::StoreAccess& store) { return store.install_channel(); }); }));
}

void write_diagnostic_log_command(CommandCall& call) {
  auto entry = diagnostics::read_diagnostic_entry_arg("{\"entry\":" + call.json(0).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}");
  if (!entry.has_value()) {
    call.reply.reject_message(entry.error().message);
    return;
  }
  diagnostics::write_diagnostic_log(entry.value());
  call.resolve("null");
}

void get_settings_command(CommandCall& call) {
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
  auto user_id = call.app_state().with_store([](state::StoreAccess& store) {
    return crash_reporting::get_sentry_user_id([&store]() -> Result<std::string> {
      auto device_id = store.ensure_device_id();
      if (!device_id.has_value()) return device_id.error();
      if (!device_id.value().has_value()) {
        return make_error(ErrorCode::unavailable, "the device id is not available in this build");
      }
      return *device_id.value();
    });
  });
  if (user_id.has_value()) {
    call.resolve(shell::json_quote(user_id.value()));
  } else {
    call.reply.reject_message(user_id.error().message);
  }
}

void is_legacy_installation_command(CommandCall& call) {
  auto legacy =
      call.app_state().with_store([](const state::StoreAccess& store) { return store.legacy_installation(); });
  if (legacy.has_value()) {
    call.resolve(legacy.value() ? "true" : "false");
  } else {
    call.reply.reject_message(legacy.error().message);
  }
}

void set_settings_command(CommandCall& call) {
  auto requested = store::deserialize_dictation_settings(call.json(0));
  if (!requested.has_value()) {
    call.reply.reject_message(requested.error().message);
    return;
  }
  auto* neighbours = call.app->try_state<store::SettingsCommandNeighbours>();
  if (neighbours == nullptr) {
    not_built(call);
    return;
  }
  auto& app_state = call.app_state();
  const bool have_store = app_state.with_store(
      [](state::StoreAccess& access) { return store::local_store_of(access) != nullptr; });
  if (!have_store) {
    not_built(call);
    return;
  }
  store::SetSettingsSteps steps = neighbours->steps;
  steps.with_store = [&app_state](const std::function<void(store::LocalStore&)>& work) {
    app_state.with_store([&](state::StoreAccess& access) { work(*store::local_store_of(access)); });
  };
  steps.emit_all = [&call](const std::string& event, const std::string& payload) {
    call.app->shell().emit_all(event, payload);
  };
  auto stored = store::set_settings(steps, requested.value());
  if (stored.has_value()) {
    call.resolve(store::write_dictation_settings_json(stored.value()));
  } else {
    call.reply.reject_message(stored.error().message);
  }
}

// --- the table ---------------------------------------------------------------

constexpr RunMode sync = RunMode::sync;
constexpr RunMode task = RunMode::task;
constexpr RunMode task_pool = RunMode::task_pool;
constexpr ErrorForm message = ErrorForm::message;
constexpr ErrorForm service_error = ErrorForm::service_error;
constexpr ErrorForm retry_error = ErrorForm::retry_error;

// clang-format off
const CommandSpec kCommands[] = {
    // Application core
    {"acknowledge_app_exit", {text("requestId")}, needs_webview, message, sync, acknowledge_app_exit_command},
    {"get_channel_diagnostics", {}, needs_state, message, sync, get_channel_diagnostics_command},
    {"get_sentry_user_id", {}, needs_state, message, sync, get_sentry_user_id_command},
    {"restart_app", {}, needs_app, message, sync, restart_app_command},
    {"write_diagnostic_log", {record("entry", "ClientLogEntry")}, needs_nothing, message, sync, write_diagnostic_log_command},
    // Local store and settings
    {"get_settings", {}, needs_state, message, sync, get_settings_command},
    {"is_legacy_installation", {}, needs_state, message, sync, is_legacy_installation_command},
    {"set_settings", {record("settings", "DictationSettings")}, app_state, message, sync, set_settings_command},
    // Dictation control
    {"cancel_dictation", {opt_text("traceId")}, app_state, message, sync, not_built},
    {"close_ask_result", {}, app_state, message, sync, not_built},
    {"complete_realtime_dictation", {record("input", "RealtimeCompletionInput")}, app_state, message, task_pool, not_built},
    {"finish_dictation", {opt_text("traceId"), opt_boolean("preservePasteRecovery")}, app_state, message, sync, not_built},
    {"get_ask_result", {}, needs_state, message, sync, not_built},
    {"get_recorder_mode", {}, needs_state, message, sync, not_built},
    {"notify_input_stopped", {text("traceId")}, app_state, message, sync, not_built},
    {"record_realtime_failure", {record("input", "RealtimeFailureInput")}, app_state, message, sync, not_built},
    {"recorder_ready", {opt_text("traceId")}, app_state | needs_window, message, sync, not_built},
    {"set_active_mode", {enumeration("mode", "AssistantMode")}, app_state, message, sync, not_built},
    {"set_dictation_context", {text("text")}, needs_state, message, sync, not_built},
    {"set_hotkey_capture_mode", {boolean("active")}, app_state | needs_webview, message, sync, not_built},
    {"set_onboarding_active", {boolean("active")}, app_state, message, sync, not_built},
    {"stop_dictation", {}, app_state, message, sync, not_built},
    {"toggle_dictation", {}, app_state, message, sync, not_built},
    {"update_transcript", {text("transcript")}, needs_app, message, sync, not_built},
    {"write_clipboard", {text("text")}, needs_app, message, sync, not_built},
    // Native audio capture
    {"cancel_native_audio_capture", {opt_text("captureId")}, needs_capture, message, task_pool, cancel_native_audio_capture_command},
    {"get_permission_state", {}, needs_app, message, sync, get_permission_state_command},
    {"list_audio_input_devices", {}, app_state | needs_capture, message, task_pool, list_audio_input_devices_command},
    {"open_permission_settings", {enumeration("kind", "PermissionKind")}, app_state, message, sync, open_permission_settings_command},
    {"prepare_native_audio_capture", {text("traceId")}, app_state | needs_capture, message, task_pool, prepare_native_audio_capture_command},
    {"report_permission_required", {record("payload", "PermissionRequiredPayload")}, app_state, message, sync, report_permission_required_command},
    {"request_permission", {enumeration("kind", "PermissionKind")}, app_state, message, task, request_permission_command},
    {"start_native_audio_capture", {text("traceId")}, app_state | needs_window | needs_capture, message, task_pool, start_native_audio_capture_command},
    {"stop_native_audio_capture", {text("captureId")}, needs_capture, message, task_pool, stop_native_audio_capture_command},
    {"sync_permission_state", {record("next", "PermissionState")}, app_state, message, sync, sync_permission_state_command},
    // Speech service client
    {"get_realtime_ticket", {signed_params()}, app_state, service_error, task, not_built},
    {"get_realtime_ticket_signing_context", {}, app_state, service_error, sync, not_built},
    {"get_speech_statistics", {signed_params()}, needs_app, service_error, task, not_built},
    {"get_target_languages", {signed_params()}, needs_app, message, task, not_built},
    {"get_weekly_usage", {signed_params()}, needs_app, service_error, task, not_built},
    // Account and login
    {"clear_login_state", {}, app_state, message, sync, not_built},
    {"get_login_state", {}, needs_state, message, sync, not_built},
    {"logout_account", {}, needs_app, message, task, not_built},
    {"open_login_window", {opt_record("request", "LoginWindowRequest")}, needs_app, message, task, not_built},
    {"open_privacy_policy", {}, needs_app, message, sync, not_built},
    {"open_terms_of_service", {}, needs_app, message, sync, not_built},
    {"reconcile_realtime_auth_failure", {}, needs_app, message, task, not_built},
    {"refresh_account_info", {}, needs_app, message, task, not_built},
    {"report_login_event", {record("payload", "LoginEventPayload")}, needs_nothing, message, sync, not_built},
    {"restore_account_session", {}, needs_app, message, task, not_built},
    {"set_login_state", {record("payload", "LoginResultPayload")}, app_state, message, sync, not_built},
    // Windows, overlays and tray
    {"close_language_picker", {}, needs_app, message, sync, not_built},
    {"dismiss_island_notice", {count("id")}, needs_app, message, sync, not_built},
    {"get_app_launch_popup", {opt_boolean("force")}, needs_app | needs_webview, message, task, not_built},
    {"get_homepage_activity", {}, needs_app, message, task, not_built},
    {"hide_settings_window", {}, needs_window, message, sync, not_built},
    {"island_notice_presented", {count("id")}, needs_app, message, sync, not_built},
    {"island_notice_subscribe", {}, needs_app, message, sync, not_built},
    {"main_renderer_ready", {}, app_state, message, sync, not_built},
    {"mark_app_launch_popup_shown", {text("token")}, needs_app | needs_webview, message, sync, not_built},
    {"open_app_launch_popup_link", {text("token")}, needs_app | needs_webview, message, sync, not_built},
    {"open_homepage_activity_link", {text("url")}, needs_app, message, sync, not_built},
    {"open_island_update", {count("id")}, needs_app, message, sync, not_built},
    {"open_language_picker", {record("anchor", "LanguagePickerAnchor")}, needs_app | needs_webview, message, task, not_built},
    {"open_settings_window", {opt_text("tab")}, needs_app, message, task, not_built},
    {"present_update_notice", {}, needs_app, message, sync, not_built},
    {"select_target_language", {text("targetLanguage"), text("sourceWindow")}, needs_app, message, sync, not_built},
    {"set_hot_word_toast_visible", {boolean("visible")}, needs_app, message, sync, not_built},
    {"set_recorder_cursor_passthrough", {boolean("ignore")}, needs_app, message, sync, not_built},
    {"set_recorder_duration_warning_visible", {boolean("visible")}, needs_app, message, sync, not_built},
    {"set_recorder_shortcut_tip_visible",
     {boolean("visible"), opt_boolean("transient"), opt_record("frame", "RecorderNoticeFrame"), opt_text("sessionId")},
     app_state, message, sync, not_built},
    // Local recordings and recovery
    {"append_local_recording", {text("utteranceId"), text("pcmBase64")}, needs_state, message, sync, not_built},
    {"begin_local_recording", {record("input", "BeginLocalRecordingInput")}, needs_state, message, sync, not_built},
    {"cleanup_history_audio", {}, needs_state, message, sync, not_built},
    {"discard_local_recording", {text("utteranceId")}, needs_state, message, sync, not_built},
    {"finalize_history_audio", {record("input", "FinalizeHistoryAudioInput")}, needs_app, message, task_pool, not_built},
    {"recover_local_recording", {signed_params(), text("utteranceId")}, needs_app, retry_error, task_pool, not_built},
    {"resolve_failed_history_retry", {text("historyId"), expected_login()}, needs_app, retry_error, sync, not_built},
    {"retry_failed_history",
     {text("historyId"), signed_params(), opt_record("serverSnapshot", "HistoryRetrySnapshot"), opt_expected_login()},
     needs_app, retry_error, task_pool, not_built},
    {"save_history_audio", {text("historyId")}, needs_app, message, task_pool, not_built},
    {"update_local_recording", {record("input", "UpdateLocalRecordingInput")}, needs_state, message, sync, not_built},
    // Local history and export
    {"clear_history", {opt_expected_login()}, app_state, message, sync, clear_history_command},
    {"delete_history", {text("id"), opt_expected_login()}, app_state, message, sync, delete_history_command},
    {"delete_history_batch", {list_of_text("ids"), expected_login()}, needs_app, message, task_pool, delete_history_batch_command},
    {"export_history_document", {list_of_text("ids"), expected_login(), enumeration("language", "ExportLanguage")},
     needs_app | needs_webview, message, task_pool, export_history_document_command},
    {"get_history_item", {text("id"), expected_login()}, needs_state, message, sync, get_history_item_command},
    {"get_local_history_characters", {integer("startMs"), integer("endMs"), expected_login()}, needs_app, message, task_pool, get_local_history_characters_command},
    {"get_local_history_usage", {text("mode"), expected_login()}, needs_app, message, task_pool, get_local_history_usage_command},
    {"has_local_history", {}, needs_state, message, sync, has_local_history_command},
    {"list_history", {}, needs_state, message, sync, list_history_command},
    {"list_history_ids", {record("query", "HistoryQuery"), expected_login()}, needs_app, message, task_pool, list_history_ids_command},
    {"list_history_page", {record("query", "HistoryQuery"), expected_login()}, needs_app, message, task_pool, list_history_page_command},
    {"save_share_image", {record("input", "SaveShareImageInput")}, needs_nothing, message, sync, save_share_image_command},
    {"set_history_retention", {boolean("keepHistory"), opt_small_count("historyRetentionDays"), expected_login()},
     app_state, message, sync, set_history_retention_command},
    // Personalization and hot words
    {"batch_delete_hot_words", {signed_params(), list_of_text("hotWordIds")}, needs_app, service_error, task, not_built},
    {"create_hot_word", {signed_params(), text("word")}, needs_app, service_error, task, not_built},
    {"create_hot_words", {signed_params(), list_of("items", "HotWordUpload")}, needs_app, service_error, task, not_built},
    {"delete_hot_word", {signed_params(), text("hotWordId")}, needs_app, service_error, task, not_built},
    {"get_account_polish_config", {signed_params(), expected_login()}, needs_app, service_error, task, not_built},
    {"import_hot_words", {signed_params(), text("fileName"), bytes("bytes")}, needs_app, service_error, task, not_built},
    {"list_hot_words", {signed_params(), count("page"), count("limit"), opt_text("keyword")}, needs_app, service_error, task, not_built},
    {"submit_generation_correction", {signed_params(), record("payload", "GenerationCorrectionPayload")}, needs_app, service_error, task, not_built},
    {"submit_suggestion_action", {signed_params(), text("correctionId"), text("action"), list_of_text("words")},
     needs_app, service_error, task, not_built},
    {"update_account_polish_config", {signed_params(), expected_login(), any_json("patch")}, needs_app, service_error, task, not_built},
    {"update_hot_word", {signed_params(), text("hotWordId"), text("word")}, needs_app, service_error, task, not_built},
    // Updates
    {"check_for_update", {enumeration("entry", "UpdateCheckEntry")}, needs_app | needs_pending, message, task, not_built},
    {"install_update", {opt_text("offerId"), channel("onEvent")}, needs_app | needs_pending, message, task, not_built},
    // Telemetry and feedback
    {"get_telemetry_system_info", {}, needs_nothing, message, sync, not_built},
    {"send_telemetry_event", {record("event", "TelemetryEventParams")}, app_state, message, task, not_built},
    {"submit_feedback", {record("payload", "FeedbackSubmission")}, app_state, message, task, not_built},
};
// clang-format on

// Sorted by name length, then bytes: a lookup compares only names of the
// caller's length, in place.
bool shorter_or_before(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return left.size() < right.size();
  return left < right;
}

const std::vector<const CommandSpec*>& sorted_commands() {
  static const std::vector<const CommandSpec*> sorted = [] {
    std::vector<const CommandSpec*> entries;
    for (const auto& row : kCommands) entries.push_back(&row);
    std::sort(entries.begin(), entries.end(),
              [](const CommandSpec* left, const CommandSpec* right) { return shorter_or_before(left->name, right->name); });
    return entries;
  }();
  return sorted;
}

std::string error_value(ErrorForm form, std::string_view code, const std::string& text) {
  switch (form) {
    case ErrorForm::service_error:
      return "{\"status\":501,\"code\":" + shell::json_quote(std::string(code)) + ",\"message\":" +
             shell::json_quote(text) + ",\"retryable\":false,\"traceId\":\"\"}";
    case ErrorForm::retry_error:
      return "{\"status\":501,\"code\":" + shell::json_quote(std::string(code)) + ",\"message\":" +
             shell::json_quote(text) + ",\"retryable\":false}";
    case ErrorForm::message:
    case ErrorForm::invalid:
      break;
  }
  return shell::json_quote(text);
}

// The state objects a command needs, by parameter name and registered name.
std::optional<std::string> missing_state(const state::App& app, const CommandSpec& row) {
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
    if ((row.needs & needed.flag) != 0 && !app.states().contains(needed.name)) {
      return "command " + std::string(row.name) + " cannot run: its state `" + std::string(needed.parameter) + "` (" +
             std::string(needed.name) + ") is not registered yet";
    }
  }
  return std::nullopt;
}

// Reads the arguments and runs the body. Runs on the delivering thread for a
// sync command and in the task for the others.
void run_call(state::App& app, const CommandSpec& row, const std::string& args_json, std::string label,
              shell::Reply reply) {
  CommandCall call{&app, &row, std::move(label), {}, std::move(reply)};
  const std::size_t params = row.param_count();
  if (params > 0) {
    const ParsedArguments parsed = parse_arguments(args_json);
    const json& arguments = parsed.value;
    if (!arguments.is_object()) {
      call.reply.reject_message(argument_error(row.name, row.params[0].key, "the arguments are not a JSON object"));
      return;
    }
    call.args.reserve(params);
    const ChannelOpener open_channel = [&app, &call](std::uint64_t id) { return app.shell().channel(call.label, id); };
    for (std::size_t index = 0; index < params; ++index) {
      auto value = read_argument(arguments, row.params[index], row.name, open_channel);
      if (!value.has_value()) {
        call.reply.reject_message(value.error().message);
        return;
      }
      if (auto duplicate = duplicate_key_error(parsed, row.params[index], row.name)) {
        call.reply.reject_message(*duplicate);
        return;
      }
      call.args.push_back(std::move(value).value());
    }
  }
  if (row.body == not_built) {
    not_built(call);
    return;
  }
  if (auto missing = missing_state(app, row)) {
    call.reply.reject_message(*missing);
    return;
  }
  row.body(call);
}

}  // namespace

std::optional<std::string> CommandCall::optional_text(std::size_t index) const {
  if (!given(index)) return std::nullopt;
  return std::get<std::string>(args[index]);
}

std::optional<bool> CommandCall::optional_boolean(std::size_t index) const {
  if (!given(index)) return std::nullopt;
  return std::get<bool>(args[index]);
}

bool CommandCall::reject_with(std::string_view code, const std::string& message) {
  return reply.reject(error_value(row->errors, code, message));
}

std::size_t CommandSpec::param_count() const {
  std::size_t used = 0;
  while (used < params.size() && params[used].kind != ArgKind::invalid) ++used;
  return used;
}

void not_built(CommandCall& call) {
  call.reject_with("COMMAND_NOT_AVAILABLE", std::string(call.row->name) + " is not available in this build");
}

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  const auto& sorted = sorted_commands();
  auto found = std::lower_bound(sorted.begin(), sorted.end(), name, [](const CommandSpec* row, std::string_view wanted) {
    return shorter_or_before(row->name, wanted);
  });
  if (found == sorted.end() || (*found)->name != name) return nullptr;
  return *found;
}

bool invoke_handler(state::App& app, shell::Invocation& invocation) {
  const CommandSpec* row = find_command(invocation.command);
  if (row == nullptr) return false;
  if (row->mode == RunMode::sync) {
    run_call(app, *row, invocation.args_json, invocation.label, invocation.reply);
    return true;
  }
  // Nothing is read here: the task owns the whole call, and nothing cancels it.
  app.runtime().spawn([&app, row, args_json = std::move(invocation.args_json), label = invocation.label,
                       reply = invocation.reply]() mutable { run_call(app, *row, args_json, std::move(label), reply); });
  return true;
}

}  // namespace velmora::lib
