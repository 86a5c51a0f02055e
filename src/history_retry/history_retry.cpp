/*
 * Holds the steps for retrying a failed history record, from the check that it may be retried to
 * saving the new result. prepare_failed_history_retry returns the stored record, restoring a
 * missing session id first; plan_history_retry_route decides from a record whether to repeat the
 * generation or recover the recording; apply_history_retry_outcome stores the outcome. Store
 * access runs inside with_store callbacks, and the account is compared again before saving,
 * because the login can change while a retry is under way. Errors made here use status 0 for
 * failures of the local store or the lock.
 */
#include "history_retry/history_retry.h"

#include <nlohmann/json.hpp>

#include "common/json/record.h"
#include "common/text.h"
#include "recordings/audio_cleanup.h"
#include "recordings/local_recording.h"
#include "store/local_store_access.h"
#include "store/store_accounts.h"
#include "store/store_history.h"

namespace velmora::json {

template <>
struct Record<history_retry::HistoryRetrySnapshot> {
  using M = history_retry::HistoryRetrySnapshot;
  static constexpr std::string_view name = "HistoryRetrySnapshot";
  // Equals the number of fields: the last two may be absent from an object but are marked as
  // needed in an array.
  static constexpr std::size_t min_elements = 6;
  static constexpr auto fields = std::make_tuple(
      required("kind", &M::kind), required("sessionId", &M::session_id), required("utteranceId", &M::utterance_id),
      required("source", &M::source), absent_omitted("result", &M::result).needed_in_array(),
      absent_omitted("generationId", &M::generation_id).needed_in_array());
};

template <>
struct Record<history_retry::ApiEnvelope> {
  using M = history_retry::ApiEnvelope;
  static constexpr std::string_view name = "ApiEnvelope";
  // Only code is required, so an envelope without data still parses; read_generation_result deals
  // with the absent data.
  static constexpr std::size_t min_elements = 1;
  static constexpr auto fields = std::make_tuple(required("code", &M::code), absent_omitted("data", &M::data));
};

template <>
struct Record<history_retry::GenerationResult> {
  using M = history_retry::GenerationResult;
  static constexpr std::string_view name = "GenerationResult";
  // Counts the three required fields; isSensitive has a default and may be left out.
  static constexpr std::size_t min_elements = 3;
  static constexpr auto fields =
      std::make_tuple(required("generationId", &M::generation_id), required("status", &M::status),
                      required("resultText", &M::result_text), defaulted("isSensitive", &M::is_sensitive));
};

}  // namespace velmora::json

namespace velmora::history_retry {
namespace {

using recordings::build_history_retry_error;
using records::HistoryItem;

constexpr std::size_t kMaxEnvelopeDepth = 128;

HistoryRetryError error(std::uint16_t status, std::string_view code, std::string_view message, bool retryable) {
  return build_history_retry_error(status, code, message, retryable);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool blank(const std::string& text) { return text::is_blank(text); }

// An unset failure_retryable counts as retryable; only an explicit false rules the record out.
bool is_true_failure(const HistoryItem& record) {
  return record.error.has_value() && record.failure_retryable != std::optional<bool>(false);
}

}  // namespace

VELMORA_JSON_RECORD(HistoryRetrySnapshot)
VELMORA_JSON_RECORD(ApiEnvelope)
VELMORA_JSON_RECORD(GenerationResult)

std::optional<std::string> parse_any_uuid(std::string_view text) {
  // Accepts four spellings: 36 characters with hyphens, the same in braces (38) or after a urn
  // prefix (9 + 36 = 45), and 32 bare hex digits. The prefix must be wholly lower or wholly upper
  // case, and braces around bare digits are refused. Version and variant digits are not looked at.
  if (text.size() == 45 && (text.substr(0, 9) == "urn:uuid:" || text.substr(0, 9) == "URN:UUID:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t index = 0; index < 36; ++index) {
      // These places split the text into groups of 8, 4, 4, 4 and 12; a hyphen elsewhere fails the
      // hex test.
      const bool hyphen_place = index == 8 || index == 13 || index == 18 || index == 23;
      if (hyphen_place ? text[index] != '-' : !is_hex(text[index])) return std::nullopt;
      if (!hyphen_place) digits.push_back(text[index]);
    }
  } else if (text.size() == 32) {
    for (char c : text) {
      if (!is_hex(c)) return std::nullopt;
    }
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  for (char& c : digits) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  // Both branches leave exactly 32 digits, so the offsets are in range.
  // "0A1B2C3D4E5F60718293A4B5C6D7E8F9" becomes "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9".
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

// The login check, the lookup and the relinking share one with_store callback. A store that cannot
// be read gives a retryable error, while a lookup that works but finds nothing gives a final 404.
RetryResult<HistoryItem> prepare_failed_history_retry(const state::App& app, const std::string& history_id,
                                                      const records::LoginState& expected_login) {
  return state::app_state(app).with_store([&](state::StoreAccess& access) -> RetryResult<HistoryItem> {
    store::LocalStore* local = store::local_store_of(access);
    if (local == nullptr) return error(0, "HISTORY_READ_FAILED", "无法读取历史记录", true);
    if (!(local->data.login == expected_login)) return error(409, "ACCOUNT_SESSION_CHANGED", "账号已切换", false);
    auto found = store::find_history_item(*local, history_id);
    if (!found.has_value()) return error(0, "HISTORY_READ_FAILED", "无法读取历史记录", true);
    if (!found.value().has_value()) return error(404, "HISTORY_ITEM_NOT_FOUND", "历史记录已不存在", false);
    const HistoryItem& record = *found.value();
    if (!is_true_failure(record) || (record.mode != "dictate" && record.mode != "translate")) {
      return error(409, "HISTORY_RETRY_UNAVAILABLE", "这条记录不可重试", false);
    }
    if (record.session_id.has_value()) return record;
    if (!record.utterance_id.has_value()) {
      return error(409, "HISTORY_RECOVERY_IDENTITY_MISSING", "缺少原录音身份", false);
    }
    // The record lacks its session id, so it is looked up from the utterance id, the store's path
    // and its audio key.
    const auto session_id = recordings::recoverable_recording_session_id(local->path, store::audio_storage_key(*local),
                                                                         *record.utterance_id);
    if (!session_id.has_value()) return error(409, "HISTORY_RECOVERY_IDENTITY_MISSING", "无法确认原录音会话", false);
    // The id is saved, not just returned: check_history_retry_snapshot refuses a record whose own
    // session id is unset.
    auto relinked = store::relink_history_recording(*local, history_id, *record.utterance_id, *session_id);
    if (!relinked.has_value()) return error(0, "HISTORY_RETRY_IDENTITY_SAVE_FAILED", "原会话身份未能保存", true);
    recordings::emit_history_changed(app, *local);
    return std::move(relinked).value();
  });
}

std::variant<recordings::InProgressKeys::Guard, HistoryRetryError> acquire_history_retry_lock(std::string key) {
  // Static, so that all callers share one set of keys; a set made per call could not notice a
  // retry already running.
  static recordings::InProgressKeys history_retries_in_progress;
  auto acquired = history_retries_in_progress.acquire(std::move(key));
  if (auto* guard = std::get_if<recordings::InProgressKeys::Guard>(&acquired)) return std::move(*guard);
  // A held key means that the same retry is running; other refusals are reported as a failure to
  // take the lock.
  if (std::get<recordings::InProgressKeys::Refusal>(acquired) == recordings::InProgressKeys::Refusal::held) {
    return error(409, "HISTORY_RETRY_IN_PROGRESS", "这条记录正在重试", true);
  }
  return error(0, "HISTORY_RETRY_LOCK_FAILED", "无法启动重试", true);
}

// Returns no route when the record cannot be retried. The tests on mode, ids and target language
// run before a route is built, so a returned route has a session id that parses as a UUID, and a
// recovery route also has such an utterance id.
std::optional<HistoryRetryRoute> plan_history_retry_route(const HistoryItem& record) {
  if (record.failure_retryable == std::optional<bool>(false) || !record.error.has_value()) return std::nullopt;
  std::string session_id;
  if (record.session_id.has_value()) {
    session_id = *record.session_id;
  } else if (record.failure_scope.has_value() || !record.audio.has_value()) {
    return std::nullopt;
  } else {
    // Without a session id, the record's own id stands in, but only when audio exists and no
    // failure scope is set. It must still pass the UUID test below.
    session_id = record.id;
  }
  // The parse is only a test; the route keeps the id as stored, not in the normalised spelling.
  if (!parse_any_uuid(session_id).has_value()) return std::nullopt;
  if (record.mode == "translate" && (!record.target_language.has_value() || blank(*record.target_language))) {
    return std::nullopt;
  }
  if (record.mode != "dictate" && record.mode != "translate") return std::nullopt;
  // Without a scope, audio plus a non-blank source counts as a failed generation, since the text
  // is already there. With audio and the source "hello" the route is generation; with the source "
  // " it is recovery.
  const bool generation_failed = record.failure_scope == std::optional<std::string>("GENERATION") ||
                                 (!record.failure_scope.has_value() && record.audio.has_value() && !blank(record.source));
  if (generation_failed) {
    if (record.failure_code == std::optional<std::string>("ASR_EMPTY_RESULT")) return std::nullopt;
    return HistoryRetryRoute{HistoryRetryRoute::Kind::generation, session_id, ""};
  }
  if (!record.utterance_id.has_value() || !parse_any_uuid(*record.utterance_id).has_value()) return std::nullopt;
  return HistoryRetryRoute{HistoryRetryRoute::Kind::recovery, session_id, *record.utterance_id};
}

std::optional<HistoryRetryError> check_history_retry_snapshot(const HistoryItem& record,
                                                              const HistoryRetrySnapshot& snapshot) {
  // Comparing with filled optionals makes a record without either id fail, even if the snapshot
  // holds an empty string.
  const bool same_session = record.session_id == std::optional<std::string>(snapshot.session_id) &&
                            record.utterance_id == std::optional<std::string>(snapshot.utterance_id);
  // A recovery snapshot may have a blank source; generation and completed ones need text, and an
  // unknown kind is refused.
  const bool suits_kind = ((snapshot.kind == "generation" || snapshot.kind == "completed") && !blank(snapshot.source)) ||
                          snapshot.kind == "recovery";
  if (same_session && suits_kind) return std::nullopt;
  return error(409, "HISTORY_RETRY_SNAPSHOT_INVALID", "原会话状态无法确认", false);
}

std::optional<HistoryRetryError> ensure_history_retry_account(state::AppState& app_state, const RunAccount& account) {
  const bool unchanged = app_state.with_store([&](state::StoreAccess& access) {
    const store::LocalStore* local = store::local_store_of(access);
    // The session token is compared as well, so the same login under a different token counts as a
    // changed account.
    return local != nullptr && store::audio_storage_key(*local) == account.audio_key &&
           local->data.login == account.login && local->data.account_session_token == account.session_token;
  });
  if (unchanged) return std::nullopt;
  return error(409, "ACCOUNT_SESSION_CHANGED", "账号已切换，请切回原账号后重试", false);
}

RetryResult<HistoryItem> apply_history_retry_outcome(const state::App& app, const std::string& history_id,
                                                     const RunAccount& account, const std::string& source,
                                                     const std::string& result, const std::string& generation_id) {
  // Checked before the store is touched, so an incomplete reply cannot overwrite the failed
  // record.
  if (blank(result) || !parse_any_uuid(generation_id).has_value()) {
    return error(502, "HISTORY_RETRY_RESULT_INVALID", "服务端没有返回完整结果", true);
  }
  state::AppState& app_state = state::app_state(app);
  if (auto changed = ensure_history_retry_account(app_state, account)) return *changed;
  return app_state.with_store([&](state::StoreAccess& access) -> RetryResult<HistoryItem> {
    store::LocalStore* local = store::local_store_of(access);
    // The account check above ran in a separate with_store call, so the login is matched again in
    // the callback that writes.
    if (local == nullptr || !store::matches_current_login(*local, account.login)) {
      return error(409, "ACCOUNT_SESSION_CHANGED", "账号已切换", false);
    }
    auto saved = store::apply_history_retry_result(*local, history_id, source, result, generation_id);
    if (!saved.has_value()) return error(0, "HISTORY_RETRY_SAVE_FAILED", "重试结果未能保存", true);
    recordings::emit_history_changed(app, *local);
    return std::move(saved).value().item;
  });
}

// The status sets the defaults, then usable fields of the reply override them: 507 alone is not
// retryable, but 507 with "retryable": true is. The message stays the same in either case.
HistoryRetryError map_history_retry_service_error(std::uint16_t status, const std::optional<json::RawJson>& data) {
  HistoryRetryError mapped = error(status, "HISTORY_RETRY_FAILED", "重试失败，请稍后再试", false);
  // The statuses of the recovery's rule, 507 aside.
  mapped.retryable = status != 507 && recordings::recovery_status_is_retryable(status);
  if (!data.has_value()) return mapped;
  // With exceptions turned off, malformed text gives a discarded value, which is not an object, so
  // the defaults stand.
  const auto value = nlohmann::json::parse(data->text, nullptr, false);
  if (!value.is_object()) return mapped;
  // The type is tested before get, which would throw on a mismatch; a value of the wrong type is
  // ignored.
  if (auto code = value.find("errorCode"); code != value.end() && code->is_string()) {
    mapped.code = code->get<std::string>();
  }
  if (auto retryable = value.find("retryable"); retryable != value.end() && retryable->is_boolean()) {
    mapped.retryable = retryable->get<bool>();
  }
  return mapped;
}

Result<ApiEnvelope> parse_api_envelope(std::string_view body) {
  return json::from_text<ApiEnvelope>(body, nullptr, kMaxEnvelopeDepth);
}

// Absent data and data that does not parse both give an empty optional; require_generation_result
// turns either into a retryable 502.
std::optional<GenerationResult> read_generation_result(const std::optional<json::RawJson>& data) {
  if (!data.has_value()) return std::nullopt;
  auto result = json::from_text<GenerationResult>(data->text);
  if (!result.has_value()) return std::nullopt;
  return std::move(result).value();
}

RetryResult<GenerationResult> require_generation_result(const std::optional<json::RawJson>& data) {
  auto result = read_generation_result(data);
  if (!result.has_value()) return error(502, "HISTORY_RETRY_RESULT_INVALID", "服务端没有返回完整结果", true);
  return std::move(*result);
}

}  // namespace velmora::history_retry
