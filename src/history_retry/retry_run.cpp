/*
 * Carries one retry of a failed history record from the first store read to the saved text.
 * run_history_retry pins the record, account and store path in a RunStart, takes the per-record
 * lock, checks the signed parameters and hands over to completed_way, recovery_route or
 * generation_route. All three save through apply_history_retry_outcome with the pinned account,
 * and finish archives the audio only after that save. The store is entered in short with_store
 * sections, and the service requests are made outside them. Failures travel back as
 * HistoryRetryError values.
 */
#include "history_retry/retry_run.h"

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "core/log.h"
#include "realtime/authenticated_request.h"
#include "realtime/realtime_service.h"
#include "recordings/history_archive.h"
#include "recordings/local_recording.h"
#include "recordings/recovery_upload.h"
#include "store/local_store_access.h"
#include "store/store_accounts.h"
#include "store/store_history.h"

namespace velmora::history_retry {
namespace {

using recordings::build_history_retry_error;
using records::HistoryItem;

// Status 0 is used here for failures with no HTTP status to pass on, such as an unreadable store;
// local refusals may still borrow one, such as 404 for a missing record.
HistoryRetryError error(std::uint16_t status, std::string_view code, std::string_view message, bool retryable) {
  return build_history_retry_error(status, code, message, retryable);
}

std::string flag(bool value) { return value ? "true" : "false"; }

// The route is joined as it stands because both callers pass a fixed word; ids and the code go
// through core::log_value first.
void log_refusal(const std::string& history_id, const std::string& session_id, std::string_view route,
                 const HistoryRetryError& refused) {
  core::log_warn(history_retry_log_target, "[history-retry] historyId=" + core::log_value(history_id) +
                                              " sessionId=" + core::log_value(session_id) + " route=" +
                                              std::string(route) + " code=" + core::log_value(refused.code) +
                                              " status=" + std::to_string(refused.status) +
                                              " retryable=" + flag(refused.retryable));
}

// Holds copies, so the run can go on using them after the store access has ended. Later changes to
// the stored record do not show up here.
struct RunStart {
  HistoryItem record;
  RunAccount account;
  std::filesystem::path store_file;
};

// Record, account and path are read in one store access, so they describe the same moment. A later
// account check compares against exactly this state.
RetryResult<RunStart> start_run(state::AppState& app_state, const std::string& history_id) {
  return app_state.with_store([&](state::StoreAccess& access) -> RetryResult<RunStart> {
    store::LocalStore* local = store::local_store_of(access);
    if (local == nullptr) return error(0, "HISTORY_READ_FAILED", "无法读取历史记录", true);
    auto found = store::find_history_item(*local, history_id);
    if (!found.has_value()) return error(0, "HISTORY_READ_FAILED", "无法读取历史记录", true);
    // Two levels of result: the outer one says whether the read worked and is worth retrying, the
    // inner one whether the record exists, where a retry cannot help.
    if (!found.value().has_value()) return error(404, "HISTORY_ITEM_NOT_FOUND", "历史记录已不存在", false);
    return RunStart{*found.value(),
                    {store::audio_storage_key(*local), local->data.account_session_token, local->data.login},
                    local->path};
  });
}

// Archives the record's audio after a saved result; a failure is logged
// with the way's line and the saved record answered.
HistoryItem finish(const state::App& app, const HistoryItem& saved, const std::string& utterance_id,
                   std::string_view failure_line) {
  auto archived = recordings::finalize_history_audio(app, {saved.id, utterance_id});
  if (!archived.has_value()) {
    core::log_warn(history_retry_log_target, std::string(failure_line) + archived.error().message);
    return saved;
  }
  // When the archive succeeds without handing back a record, the one from the save is the answer.
  return archived.value().has_value() ? *archived.value() : saved;
}

// Sends nothing to the service: the texts come from the snapshot. A missing result or generation
// id is passed on as an empty string, and apply_history_retry_outcome is where the result gets
// checked.
RetryResult<HistoryItem> completed_way(const state::App& app, const RunStart& start,
                                       const HistoryRetrySnapshot& snapshot) {
  auto saved = apply_history_retry_outcome(app, start.record.id, start.account, snapshot.source,
                                           snapshot.result.value_or(""), snapshot.generation_id.value_or(""));
  if (auto* refused = std::get_if<HistoryRetryError>(&saved)) return *refused;
  return finish(app, std::get<HistoryItem>(saved), snapshot.utterance_id,
                "[history-retry] synced text saved but audio finalize failed: ");
}

RetryResult<HistoryItem> recovery_route(const state::App& app, const realtime::ServiceHost& host,
                                        const RunStart& start, const HistoryRetryRoute& route,
                                        const realtime::RealtimeTicketSignedParameters& signed_params) {
  state::AppState& app_state = state::app_state(app);
  // Looks for the recording under the pinned store path and audio key, and asks for a match on
  // both utterance and session, before an upload is started.
  const bool recoverable = app_state.with_store([&](state::StoreAccess&) {
    return recordings::is_recording_recoverable_for_session(start.store_file, start.account.audio_key,
                                                            route.utterance_id, route.session_id);
  });
  if (!recoverable) return error(409, "HISTORY_RECOVERY_AUDIO_MISSING", "原录音已不存在，无法重试", false);
  auto uploaded = recordings::upload_recovery_recording(app, host, signed_params, route.utterance_id);
  if (auto* failed = std::get_if<HistoryRetryError>(&uploaded)) {
    log_refusal(start.record.id, route.session_id, "recovery", *failed);
    return *failed;
  }
  const recordings::RecoveryResult& result = std::get<recordings::RecoveryResult>(uploaded);
  // The reply must name the session that was asked for, be completed and carry a transcript, since
  // raw_asr_text becomes the record's source. A COMPLETED reply whose transcript is only spaces
  // therefore ends as 502 and nothing is saved.
  if (result.session_id != route.session_id || result.generation.status != "COMPLETED" ||
      text::is_blank(result.raw_asr_text)) {
    return error(502, "HISTORY_RECOVERY_RESULT_INVALID", "恢复结果与原录音不匹配", false);
  }
  // Tested before the save, so a sensitive text never reaches the record.
  if (result.generation.is_sensitive) return error(403, "HISTORY_RETRY_SENSITIVE", "这条内容不能展示", false);
  auto saved = apply_history_retry_outcome(app, start.record.id, start.account, result.raw_asr_text,
                                           result.generation.result_text, result.generation.generation_id);
  if (auto* refused = std::get_if<HistoryRetryError>(&saved)) return *refused;
  return finish(app, std::get<HistoryItem>(saved), route.utterance_id,
                "[history-retry] recovered text saved but audio finalize failed: ");
}

// Stores a request id, sends the generation request, then either saves the generated text or maps
// the refusal. The steps keep this order because the id must be in the store before the service
// can see it.
RetryResult<HistoryItem> generation_route(const state::App& app, const realtime::ServiceHost& host,
                                          const RunStart& start, const HistoryRetryRoute& route,
                                          const realtime::RealtimeTicketSignedParameters& signed_params,
                                          const std::optional<HistoryRetrySnapshot>& snapshot,
                                          const RetryRunOptions& options) {
  state::AppState& app_state = state::app_state(app);
  const std::string& history_id = start.record.id;
  // The id goes out as the idempotency key. This function clears it only after a final refusal;
  // the other failure exits leave it stored.
  auto request_id = app_state.with_store([&](state::StoreAccess& access) -> Result<std::string> {
    store::LocalStore* local = store::local_store_of(access);
    if (local == nullptr) return make_error(ErrorCode::unavailable, "no store");
    return store::assign_history_retry_request(*local, history_id);
  });
  if (!request_id.has_value()) return error(0, "HISTORY_RETRY_PREPARE_FAILED", "无法保存重试任务", false);
  auto config = realtime::current_server_config(host);
  if (!config.has_value()) return error(0, "HISTORY_RETRY_CONFIG_FAILED", "无法连接语音服务", false);

  realtime::AccountServiceRequest request;
  request.method = "POST";
  // Route planning admits braced, URN and 32-digit ids, which a URL path
  // cannot carry as they are: those go hyphenated and in lower case, a
  // hyphenated one as stored (as the recover route sends it).
  const std::string path_session =
      route.session_id.size() == 36 ? route.session_id : parse_any_uuid(route.session_id).value_or(route.session_id);
  // Length tells the forms apart: 36 characters is the hyphenated one and passes unchanged, while
  // 32 digits, a braced id of 38 and a URN of 45 go through parse_any_uuid.
  request.url = config.value().base_url + "/api/v1/speech-sessions/" + path_session + "/generations";
  request.timeout = options.timeout;
  request.signed_params = signed_params;
  request.headers = {{"X-Idempotency-Key", request_id.value()}, {"Content-Type", "application/json"}};
  request.body = retry_generation_request_body(start.record);
  // Without a session object there are no cookies to exchange, and the login generation is then
  // sent as 0.
  request.cookie_exchange = host.session != nullptr;
  request.login_generation = host.session != nullptr ? host.session->read_task_scoped_value() : 0;
  request.test_user = config.value().test_user;
  request.profile = config.value().profile;
  // The callback below can return only a message, so the full error is kept here for the
  // session_changed case. The lambda holds references to locals and must not outlive this call.
  std::optional<HistoryRetryError> account_changed;
  request.still_current = [&]() -> std::optional<std::string> {
    account_changed = ensure_history_retry_account(app_state, start.account);
    if (!account_changed.has_value()) return std::nullopt;
    return account_changed->message;
  };

  auto exchanged = realtime::build_authenticated_request(host, request);
  if (const auto* failure = std::get_if<realtime::AccountServiceFailure>(&exchanged)) {
    // cookie_write and body pass on the status held in the failure, while cookie_read and
    // transport report 0. Transport and body failures are marked retryable, the two cookie
    // failures are not.
    switch (failure->kind) {
      case realtime::AccountFailureKind::cookie_read:
        return error(0, "HISTORY_RETRY_AUTH_FAILED", "登录状态不可用，请重新登录", false);
      case realtime::AccountFailureKind::session_changed:
        // Relies on still_current having returned a message, which is the moment account_changed
        // is filled.
        return *account_changed;
      case realtime::AccountFailureKind::transport:
        return error(0, "HISTORY_RETRY_NETWORK_FAILED", "网络连接失败，请稍后重试", true);
      case realtime::AccountFailureKind::cookie_write:
        return error(failure->status, "ACCOUNT_SESSION_CHANGED", "账号已切换", false);
      case realtime::AccountFailureKind::body:
        return error(failure->status, "HISTORY_RETRY_RESPONSE_FAILED", "读取重试结果失败", true);
    }
  }
  const auto& response = std::get<realtime::AccountServiceResponse>(exchanged);
  // Parsed before the status is looked at, so a 500 with an HTML body becomes
  // HISTORY_RETRY_RESPONSE_INVALID with status 500, not a mapped refusal, and the request id stays
  // stored.
  auto envelope = parse_api_envelope(response.body);
  if (!envelope.has_value()) return error(response.status, "HISTORY_RETRY_RESPONSE_INVALID", "服务端返回了无效结果", true);

  // Both the HTTP status and the envelope code must agree. A 200 with code 7 drops to the refusal
  // mapping below, and as 200 is no 4xx, its request id is kept.
  if (response.status >= 200 && response.status <= 299 && envelope.value().code == 0) {
    auto generated = require_generation_result(envelope.value().data);
    if (auto* invalid = std::get_if<HistoryRetryError>(&generated)) return *invalid;
    const GenerationResult& result = std::get<GenerationResult>(generated);
    if (result.status != "COMPLETED" || result.is_sensitive) {
      return error(403, "HISTORY_RETRY_RESULT_UNAVAILABLE", "这条内容暂时无法展示", false);
    }
    // The generation reply brings no transcript, so the source is the snapshot's when there is
    // one, else the record's own.
    const std::string& source = snapshot.has_value() ? snapshot->source : start.record.source;
    auto saved =
        apply_history_retry_outcome(app, history_id, start.account, source, result.result_text, result.generation_id);
    if (auto* refused = std::get_if<HistoryRetryError>(&saved)) return *refused;
    const HistoryItem& item = std::get<HistoryItem>(saved);
    // The archive is addressed by utterance id; a record without one is answered as saved.
    if (!start.record.utterance_id.has_value()) return item;
    return finish(app, item, *start.record.utterance_id, "[history-retry] generation saved but audio finalize pending: ");
  }

  HistoryRetryError refused = map_history_retry_service_error(response.status, envelope.value().data);
  log_refusal(history_id, route.session_id, "generation", refused);
  // Only a final refusal drops the stored request id. A 400 does; a 429, a 503 or
  // GENERATION_IN_PROGRESS keeps it, because the same request may still be answered later.
  if (response.status >= 400 && response.status <= 499 && response.status != 429 &&
      refused.code != "GENERATION_IN_PROGRESS") {
    // Checked before the store is touched, so a refusal for the old account changes nothing under
    // a new one. The account error then replaces the refusal.
    if (auto changed = ensure_history_retry_account(app_state, start.account)) return *changed;
    // The outcome of the clearing is ignored: the caller gets the service's refusal either way.
    app_state.with_store([&](state::StoreAccess& access) {
      if (store::LocalStore* local = store::local_store_of(access)) {
        (void)store::clear_history_retry_request(*local, history_id, request_id.value());
      }
    });
  }
  return refused;
}

}  // namespace

// Keys are written in insertion order, which ordered_json keeps. Any mode other than exactly
// "translate" is sent as POLISH.
std::string retry_generation_request_body(const HistoryItem& record) {
  nlohmann::ordered_json body;
  body["type"] = record.mode == "translate" ? "TRANSLATE" : "POLISH";
  // An absent text or language is sent as null, whereas retryOf below is left out altogether.
  body["selectedText"] = record.selected_text.has_value() ? nlohmann::ordered_json(*record.selected_text) : nullptr;
  body["targetLanguage"] =
      record.target_language.has_value() ? nlohmann::ordered_json(*record.target_language) : nullptr;
  // The id is only tested for being a UUID; it is sent in the form it was stored.
  if (record.generation_id.has_value() && parse_any_uuid(*record.generation_id).has_value()) {
    body["retryOf"] = *record.generation_id;
  }
  // The replace handler turns invalid UTF-8 into U+FFFD; with the default handler dump would throw
  // on such text.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Checks run from cheap to costly: login and route first, then lock, signature and snapshot, and
// only then a way that may use the network.
RetryResult<HistoryItem> run_history_retry(const state::App& app, const realtime::ServiceHost& host,
                                           const std::string& history_id,
                                           const realtime::RealtimeTicketSignedParameters& signed_params,
                                           const std::optional<HistoryRetrySnapshot>& snapshot,
                                           const std::optional<records::LoginState>& expected_login,
                                           const RetryRunOptions& options) {
  auto started = start_run(state::app_state(app), history_id);
  if (auto* refused = std::get_if<HistoryRetryError>(&started)) return *refused;
  const RunStart& start = std::get<RunStart>(started);
  // Without an expected login this comparison is skipped, and the account pinned by start_run is
  // taken as it is.
  if (expected_login.has_value() && !(*expected_login == start.account.login)) {
    return error(409, "ACCOUNT_SESSION_CHANGED", "账号已切换", false);
  }
  // Planned even when a snapshot will replace the route, so a record without a usable route is
  // refused whatever the snapshot says.
  const auto planned = plan_history_retry_route(start.record);
  if (!planned.has_value()) return error(409, "HISTORY_RETRY_UNAVAILABLE", "这条记录缺少可重试的原会话信息", false);
  // The guard lives in this variable until the function returns, which covers the request, the
  // save and the archive. The account's audio key is part of the lock key, so equal record ids
  // under two accounts do not block each other.
  auto lock = acquire_history_retry_lock(start.account.audio_key + ":" + history_id);
  if (auto* refused = std::get_if<HistoryRetryError>(&lock)) return *refused;

  auto context = realtime::build_signing_context(host);
  // The error test must come first: std::get<0> throws if the variant holds the other alternative.
  // A value from validate_signed_params means refusal.
  if (realtime::service_error_of(context) != nullptr ||
      realtime::validate_signed_params(signed_params, std::get<0>(context)).has_value()) {
    return error(0, "HISTORY_RETRY_SIGNING_FAILED", "无法验证重试请求", false);
  }

  HistoryRetryRoute route = *planned;
  if (!snapshot.has_value()) {
    // After a timeout the stored record cannot tell how far the service got, so a snapshot is
    // demanded. The error is retryable, and a second call with a snapshot passes this point.
    if (start.record.failure_code == std::optional<std::string>("REALTIME_RESULT_TIMEOUT")) {
      return error(409, "HISTORY_RETRY_SYNC_REQUIRED", "需要确认原会话状态", true);
    }
  } else {
    // Must precede each use of the snapshot, since its ids and texts are used from here on in
    // place of the planned route.
    if (auto refused = check_history_retry_snapshot(start.record, *snapshot)) return *refused;
    core::log_info(history_retry_log_target, "[history-retry] historyId=" + core::log_value(history_id) +
                                                " sessionId=" + core::log_value(snapshot->session_id) +
                                                " utteranceId=" + core::log_value(snapshot->utterance_id) +
                                                " route=" + core::log_value(snapshot->kind));
    if (snapshot->kind == "completed") return completed_way(app, start, *snapshot);
    if (snapshot->kind == "recovery") {
      route = {HistoryRetryRoute::Kind::recovery, snapshot->session_id, snapshot->utterance_id};
    } else {
      // Kinds other than the two tested above land here; the utterance id stays empty because only
      // recovery needs it.
      route = {HistoryRetryRoute::Kind::generation, snapshot->session_id, ""};
    }
  }
  if (route.kind == HistoryRetryRoute::Kind::recovery) return recovery_route(app, host, start, route, signed_params);
  return generation_route(app, host, start, route, signed_params, snapshot, options);
}

}  // namespace velmora::history_retry
