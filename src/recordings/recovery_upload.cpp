/*
 * Sends one recovery recording to its speech session's recover endpoint and turns the reply into a
 * result or an error. The order is fixed: configuration and signing checks, a snapshot of the
 * account, the metadata file, the lock, the PCM file's size and hash, the metadata mark, then the
 * request. A refusal before the mark leaves the metadata as it was and counts no attempt. The
 * reply is parsed in two stages, first the envelope and then its raw `data`, so that an error
 * about the content can still carry the envelope. The JSON descriptions near the top say which
 * members a reply must have.
 */
#include "recordings/recovery_upload.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include "common/json/record.h"
#include "realtime/authenticated_request.h"
#include "realtime/realtime_service.h"
#include "recordings/local_recording.h"
#include "recordings/recording_store.h"
#include "recordings/recovery_metadata.h"
#include "recordings/sha256.h"
#include "startup/startup.h"
#include "state/app_state.h"
#include "store/local_store_access.h"
#include "store/store_accounts.h"

namespace velmora::recordings {

// The reply's envelope as the recover endpoint sends it.
struct RecoveryEnvelope {
  std::int32_t code = 0;
  std::string msg;
  // Kept as raw JSON, so the envelope still parses when the content is not a RecoveryResult; an
  // error can then carry it along.
  std::optional<json::RawJson> data;
};
VELMORA_JSON_DECLARE(RecoveryEnvelope)

}  // namespace velmora::recordings

namespace velmora::json {

template <>
struct Record<recordings::RecoveryGeneration> {
  using M = recordings::RecoveryGeneration;
  static constexpr std::string_view name = "RecoveryGeneration";
  static constexpr std::size_t min_elements = 3;
  // A generation without the last two members still parses and gives false and 0; without one of
  // the first three the whole result is refused.
  static constexpr auto fields = std::make_tuple(
      required("generationId", &M::generation_id), required("status", &M::status),
      required("resultText", &M::result_text), defaulted("isSensitive", &M::is_sensitive),
      defaulted("billedChars", &M::billed_chars));
};

template <>
struct Record<recordings::RecoveryResult> {
  using M = recordings::RecoveryResult;
  static constexpr std::string_view name = "RecoveryResult";
  static constexpr auto fields = std::make_tuple(required("sessionId", &M::session_id),
                                                 required("rawAsrText", &M::raw_asr_text),
                                                 required("generation", &M::generation));
};

template <>
struct Record<recordings::RecoveryEnvelope> {
  using M = recordings::RecoveryEnvelope;
  static constexpr std::string_view name = "RecoveryEnvelope";
  static constexpr std::size_t min_elements = 1;
  // `code` alone is required, so an error reply may leave out `msg` and `data`.
  static constexpr auto fields = std::make_tuple(required("code", &M::code), defaulted("msg", &M::msg),
                                                 absent_omitted("data", &M::data));
};

}  // namespace velmora::json

namespace velmora::recordings {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAccountChangedMessage = "账号已切换，已停止当前录音恢复";

// Status 0 stands for "no reply to report". It is also used when the metadata write after a good
// reply fails, so 0 does not prove that nothing was sent.
HistoryRetryError local_error(std::string_view message) { return build_recovery_error(0, std::nullopt, message); }

HistoryRetryError from_service_error(const realtime::ServiceCommandError& error) {
  return build_history_retry_error(error.status, error.code, error.message, error.retryable);
}

// Copies, not references into the store, because they are used long after the store access that
// read them has ended.
struct StartSnapshot {
  fs::path store_file;
  std::string account_key;
  records::LoginState login;
  std::optional<std::string> session_token;
};

std::optional<StartSnapshot> take_snapshot(state::AppState& app_state) {
  return app_state.with_store([](state::StoreAccess& access) -> std::optional<StartSnapshot> {
    const store::LocalStore* local = store::local_store_of(access);
    if (local == nullptr) return std::nullopt;
    return StartSnapshot{local->path, store::audio_storage_key(*local), local->data.login,
                         local->data.account_session_token};
  });
}

// A store that is no longer loaded counts as changed. Login and token are compared as well as the
// key, so a new token for the same account also ends the upload.
bool account_unchanged(state::AppState& app_state, const StartSnapshot& start) {
  return app_state.with_store([&](state::StoreAccess& access) {
    const store::LocalStore* local = store::local_store_of(access);
    return local != nullptr && store::audio_storage_key(*local) == start.account_key &&
           local->data.login == start.login && local->data.account_session_token == start.session_token;
  });
}

// "RECOVERY_UPLOADING" belongs here because an upload that ended without a usable reply leaves
// that state behind and must be able to start again. Keeping two uploads apart is the lock's task,
// not the state's.
bool recoverable_state(std::string_view state) {
  return state == "NEED_USER_ACTION" || state == "RECOVERY_PENDING" || state == "RECOVERY_UPLOADING" ||
         state == "RECOVERY_RETRY_WAIT" || state == "RECOVERY_TEXT_COMPLETED";
}

std::string now_text() { return startup::rfc3339_utc(std::chrono::system_clock::now()); }

// Writes the record only while the recording is still there: a discard or
// deletion during the upload must not bring back its metadata (nor its
// folder). Answers whether it was written.
Result<bool> write_while_present(const RecoveryRecordingPaths& paths, const RecoveryMetadata& metadata) {
  std::error_code error;
  // With an error code given, `exists` answers false for a path it cannot examine, so that case
  // counts as gone and not as a failure.
  if (!fs::exists(paths.pcm, error) || !fs::exists(paths.metadata, error)) return false;
  auto written = write_recovery_metadata(paths.metadata, metadata);
  if (!written.has_value()) return written.error();
  return true;
}

std::optional<RecoveryEnvelopeView> view_of(const RecoveryEnvelope& envelope) {
  return RecoveryEnvelopeView{envelope.msg, envelope.data};
}

}  // namespace

VELMORA_JSON_RECORD(RecoveryGeneration)
VELMORA_JSON_RECORD(RecoveryResult)
VELMORA_JSON_RECORD(RecoveryEnvelope)

std::string write_recovery_result_json(const RecoveryResult& result) { return json::to_text(result); }

RecoveryOutcome upload_recovery_recording(const state::App& app, const realtime::ServiceHost& host,
                                          const realtime::RealtimeTicketSignedParameters& signed_params,
                                          const std::string& utterance_id, const RecoveryUploadOptions& options) {
  state::AppState& app_state = state::app_state(app);
  auto config = realtime::current_server_config(host);
  if (!config.has_value()) return local_error(config.error().message);
  auto context = realtime::build_signing_context(host);
  if (const auto* error = realtime::service_error_of(context)) return from_service_error(*error);
  // Checked before a file is opened or the metadata is changed, so wrong parameters cost no
  // attempt.
  if (auto refused = realtime::validate_signed_params(signed_params, std::get<0>(context))) {
    return from_service_error(*refused);
  }

  const auto start = take_snapshot(app_state);
  if (!start.has_value()) return local_error("the local store is not loaded");
  auto paths = recovery_recording_paths(start->store_file, start->account_key, utterance_id);
  if (!paths.has_value()) return local_error(paths.error().message);
  auto loaded = load_recovery_metadata(paths.value().metadata);
  if (!loaded.has_value()) return local_error(loaded.error().message);
  RecoveryMetadata metadata = std::move(loaded).value();
  // The loader does not compare the content, so a metadata file lying in this account's folder but
  // naming another account is stopped here.
  if (metadata.account_key != start->account_key) return local_error(recording_of_other_account_message);
  if (!recoverable_state(metadata.state)) {
    return build_history_retry_error(409, "RECOVERY_STATE_INVALID", "当前录音任务未进入完整音频恢复状态", false);
  }
  // `lock` stays in scope until the function returns, so it spans both metadata writes and the
  // exchange between them.
  auto lock = acquire_recovery_lock(start->account_key + ":" + metadata.utterance_id);
  if (auto* refused = std::get_if<HistoryRetryError>(&lock)) return *refused;

  if (!metadata.session_id.has_value()) return local_error("本地录音缺少原 Session ID，无法恢复");
  // The ID becomes part of the URL path as it is, so another form than a UUID must not get past
  // this point.
  if (!canonical_uuid_id(*metadata.session_id, session_id_label).has_value()) return local_error("sessionId 无效");
  const std::string session_id = *metadata.session_id;
  std::error_code error;
  const std::uintmax_t size = fs::file_size(paths.value().pcm, error);
  if (error) return local_error(recording_file_missing_message);
  // PCM is counted in two-byte units: 3,201 bytes would end in half a unit and are refused as
  // damaged.
  if (size == 0 || size % 2 != 0 || size > kMaxRecordingPcmBytes) {
    return local_error("本地录音文件为空、损坏或超过 10 分钟限制");
  }
  // Size, hash and body come from separate looks at the file. They agree only as long as nothing
  // writes to it during the upload.
  auto digest = sha256_hex_of_file(paths.value().pcm);
  if (!digest.has_value()) return local_error(digest.error().message);

  metadata.complete_pcm_sha256 = digest.value();
  metadata.captured_pcm_bytes = size;
  metadata.state = "RECOVERY_UPLOADING";
  // Stops at 255, where the 8-bit counter would otherwise wrap to 0.
  if (metadata.retry_count < 255) ++metadata.retry_count;
  metadata.updated_at = now_text();
  auto marked = write_while_present(paths.value(), metadata);
  if (!marked.has_value()) return local_error(marked.error().message);
  // False means that the recording vanished after its metadata was loaded; nothing has been sent
  // yet.
  if (!marked.value()) return local_error(recording_task_missing_message);

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> body(std::fopen(paths.value().pcm.c_str(), "rb"), &std::fclose);
  if (!body) return local_error(store::os_error_text(errno));

  realtime::AccountServiceRequest request;
  request.method = "POST";
  request.url = config.value().base_url + "/api/v1/speech-sessions/" + session_id + "/recover";
  request.timeout = options.timeout;
  request.signed_params = signed_params;
  // The idempotency key comes from the metadata and is not changed here, so a repeated attempt
  // sends the same one.
  request.headers = {{"Content-Type", "application/octet-stream"},
                     {"X-Idempotency-Key", metadata.recovery_idempotency_key},
                     {"X-Audio-SHA256", digest.value()}};
  // Hands out at most 4,096 bytes a call, 0 at the end and nothing on a read error. A 10,000-byte
  // file read with a larger buffer gives 4,096, 4,096, 1,808 and then 0. The raw pointer stays
  // valid because `body` outlives `request`.
  request.body_source = [file = body.get()](char* buffer, std::size_t capacity) -> std::optional<std::size_t> {
    const std::size_t read = std::fread(buffer, 1, std::min<std::size_t>(capacity, 4'096), file);
    if (read == 0 && std::ferror(file)) return std::nullopt;
    return read;
  };
  request.body_source_length = size;
  request.cookie_exchange = host.session != nullptr;
  request.login_generation = host.session != nullptr ? host.session->read_task_scoped_value() : 0;
  request.test_user = config.value().test_user;
  request.profile = config.value().profile;
  request.still_current = [&]() -> std::optional<std::string> {
    if (account_unchanged(app_state, *start)) return std::nullopt;
    return std::string(kAccountChangedMessage);
  };

  auto exchanged = realtime::build_authenticated_request(host, request);
  // None of these failures writes the metadata again: the state stays "RECOVERY_UPLOADING", which
  // `recoverable_state` accepts for the next attempt.
  if (const auto* failure = std::get_if<realtime::AccountServiceFailure>(&exchanged)) {
    switch (failure->kind) {
      case realtime::AccountFailureKind::cookie_read:
        return local_error(failure->text);
      case realtime::AccountFailureKind::session_changed:
        return build_history_retry_error(409, "ACCOUNT_SESSION_CHANGED", kAccountChangedMessage, false);
      case realtime::AccountFailureKind::transport:
        return local_error("恢复录音上传失败：" + failure->text);
      case realtime::AccountFailureKind::cookie_write:
        // From here on a reply had begun, so its status goes into the error.
        return build_recovery_error(failure->status, std::nullopt, failure->text);
      case realtime::AccountFailureKind::body:
        return build_recovery_error(failure->status, std::nullopt, "读取恢复结果失败：" + failure->text);
    }
  }
  const auto& response = std::get<realtime::AccountServiceResponse>(exchanged);
  auto envelope = json::from_text<RecoveryEnvelope>(response.body);
  if (!envelope.has_value()) return build_recovery_error(response.status, std::nullopt, "恢复接口返回了无效响应");

  // Both must hold: status 200 with a `code` other than 0 goes to the retry state below.
  if (response.status >= 200 && response.status <= 299 && envelope.value().code == 0) {
    // A success without usable content returns before the state is changed, so the recording is
    // not marked as completed.
    if (!envelope.value().data.has_value()) {
      return build_recovery_error(response.status, view_of(envelope.value()), "恢复结果为空");
    }
    auto result = json::from_text<RecoveryResult>(envelope.value().data->text);
    if (!result.has_value()) {
      return build_recovery_error(response.status, view_of(envelope.value()), "恢复结果字段不完整");
    }
    metadata.state = "RECOVERY_TEXT_COMPLETED";
    metadata.terminal_received = true;
    metadata.updated_at = now_text();
    // A recording discarded meanwhile is not written back; the text still
    // is the caller's.
    if (auto written = write_while_present(paths.value(), metadata); !written.has_value()) {
      // Unlike a vanished recording, a failed write turns the answer into an error. The file still
      // says "RECOVERY_UPLOADING", so the upload can be run again.
      return local_error(written.error().message);
    }
    return std::move(result).value();
  }
  // Reached when the service answered with a readable refusal. The outcome of the write is dropped
  // so that the caller gets the service's error.
  metadata.state = "RECOVERY_RETRY_WAIT";
  metadata.updated_at = now_text();
  (void)write_while_present(paths.value(), metadata);
  return build_recovery_error(response.status, view_of(envelope.value()), "录音恢复失败");
}

}  // namespace velmora::recordings
