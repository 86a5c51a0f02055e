/*
 * Turns recording and history calls into page replies along three paths. Local recording steps,
 * orphan cleanup and resolving a failed retry run on the calling thread; archiving and exporting
 * audio go to the blocking pool; recovery upload and retry, which wait on the speech service, go
 * to the services network lane. Work that leaves the calling thread takes the app and a copy of
 * the reply, not the call itself. Local steps reject with a plain message, while upload, retry and
 * resolve reject with a serialized retry error.
 */
#include "app/recording_commands.h"

#include <optional>

#include "app/command_tasks.h"
#include "app/service_commands.h"
#include "realtime/login_session.h"
#include "history_retry/retry_run.h"
#include "recordings/cleanup_task.h"
#include "recordings/recovery_upload.h"
#include "recordings/wav_export.h"
#include "history_export/downloads_folder.h"

#include "store/local_store_access.h"
#include "store/store_accounts.h"

namespace velmora::app {
namespace {

using recordings::LocalRecordingStatus;
using recordings::RecordingScope;

// The store pointer is used only inside the callback, and the scope takes what the file work needs
// out of it, so slow disk work doesn't hold up other users of the store. An empty result means
// that no local store is loaded, which with_scope turns into a rejection.
std::optional<RecordingScope> recording_scope(CommandCall& call) {
  return call.app_state().with_store([](state::StoreAccess& access) -> std::optional<RecordingScope> {
    const store::LocalStore* local = store::local_store_of(access);
    if (local == nullptr) return std::nullopt;
    return RecordingScope{local->path, store::audio_storage_key(*local), local->data.settings.keep_history};
  });
}

// Runs `work` (scope -> Result) outside the store lock and answers with what
// `answer` makes of its value.
template <class Work, class Answer>
void with_scope(CommandCall& call, Work work, Answer answer) {
  auto scope = recording_scope(call);
  if (!scope.has_value()) {
    call.reply.reject_message("the local store is not loaded");
    return;
  }
  auto outcome = work(*scope);
  if (outcome.has_value()) {
    // The whole Result is passed on rather than its value, so that `answer` also fits work
    // yielding Result<void>. It is called on success alone, which is why status_json can take
    // value() without a check.
    call.resolve(answer(outcome));
  } else {
    call.reply.reject_message(outcome.error().message);
  }
}

std::string status_json(const Result<LocalRecordingStatus>& status) {
  return recordings::write_local_recording_status_json(status.value());
}

}  // namespace

void begin_local_recording_command(CommandCall& call, recordings::BeginLocalRecordingInput input) {
  // The lambda may borrow `input` because with_scope runs it before returning. Moving this work to
  // another thread would need an owned copy, as in finalize_history_audio_command.
  with_scope(
      call, [&](const RecordingScope& scope) { return recordings::create_local_recording_task(scope, input); },
      status_json);
}

void append_local_recording_command(CommandCall& call, std::string utterance_id, std::string pcm_base64) {
  with_scope(
      call,
      [&](const RecordingScope& scope) { return recordings::append_recording_chunk(scope, utterance_id, pcm_base64); },
      status_json);
}

void update_local_recording_command(CommandCall& call, recordings::UpdateLocalRecordingInput input) {
  with_scope(
      call, [&](const RecordingScope& scope) { return recordings::update_local_recording_state(scope, input); },
      status_json);
}

void discard_local_recording_command(CommandCall& call, std::string utterance_id) {
  // A successful discard carries no status, so the page gets the JSON literal null.
  with_scope(
      call, [&](const RecordingScope& scope) { return recordings::discard_local_recording_task(scope, utterance_id); },
      [](const Result<void>&) { return std::string("null"); });
}

void finalize_history_audio_command(CommandCall& call, recordings::FinalizeHistoryAudioInput input) {
  // The encoder's buffers are kept by the allocator of the thread it ran on:
  // always the same one, so that they are kept once.
  answer_from_blocking_pool(
      call,
      [input = std::move(input)](state::App& app) -> Result<std::string> {
        auto archived = recordings::finalize_history_audio(app, input);
        if (!archived.has_value()) return archived.error();
        // An empty optional is a success without a history item, not a failure: it resolves with
        // null, and the page has to expect either that or an item.
        if (!archived.value().has_value()) return std::string("null");
        return records::write_history_item_json(*archived.value());
      },
      &core::Runtime::spawn_serial);
}

void recover_local_recording_command(CommandCall& call, realtime::RealtimeTicketSignedParameters signed_params,
                                     std::string utterance_id) {
  // The upload carries the login view's cookies: without the account module
  // there is nothing to send them from.
  if (call.app->try_state<realtime::LoginSession>() == nullptr) {
    not_built(call);
    return;
  }
  // The task keeps this pointer because `call` is only borrowed from the caller. The app outlives
  // the task: run() stops the runtime before the app is destroyed, and ends the process outright
  // if work is still running by then.
  state::App* app = call.app;
  // The upload waits on the speech service; the recording is read as it goes.
  app->runtime().spawn_network(
      core::NetworkLane::services,
      [app, reply = call.reply, params = std::move(signed_params), id = std::move(utterance_id)]() mutable {
        // Built inside the task, so the login session it points to is looked up when the upload
        // starts, not when the command was queued.
        const realtime::ServiceHost host = app_service_host(*app);
        auto outcome = recordings::upload_recovery_recording(*app, host, params, id);
        if (const auto* error = std::get_if<recordings::HistoryRetryError>(&outcome)) {
          reply.reject(recordings::serialize_history_retry_error(*error));
        } else {
          // std::get relies on the outcome holding either the error tested above or a
          // RecoveryResult; a further alternative would make it throw here.
          reply.resolve(recordings::write_recovery_result_json(std::get<recordings::RecoveryResult>(outcome)));
        }
      });
}

void cleanup_history_audio_command(CommandCall& call) {
  auto removed = recordings::cleanup_orphan_audio(*call.app);
  if (removed.has_value()) {
    // A bare decimal number is already valid JSON, so a value of 3 is sent as the single character
    // 3 without quotes.
    call.resolve(std::to_string(removed.value()));
  } else {
    call.reply.reject_message(removed.error().message);
  }
}

// The account module's session generation; until it is registered the
// session never changes.
recordings::ExportSession export_session(state::App& app) {
  auto* session = app.try_state<realtime::LoginSession>();
  if (session == nullptr) return recordings::unchanging_export_session();
  // The first function reads the session's current value; the other two take such a value back as
  // `captured`, so a change of session between reading and writing can be noticed. The write
  // itself is handed to run_in_generation instead of being called here, which leaves the session
  // to decide whether it runs.
  return {[session] { return session->read_task_scoped_value(); },
          [session](std::uint64_t captured) { return session->session_changed_error(captured); },
          [session](std::uint64_t captured, const std::function<Result<void>()>& write) {
            return session->run_in_generation(captured, write);
          }};
}

void save_history_audio_command(CommandCall& call, std::string history_id) {
  answer_from_blocking_pool(call, [id = std::move(history_id)](state::App& app) -> Result<std::string> {
    auto saved = recordings::save_history_audio(app, id, export_session(app), history_export::user_downloads_folder());
    if (!saved.has_value()) return saved.error();
    // False is still a resolved reply: the page must tell it apart from true, since only real
    // errors reject.
    return std::string(saved.value() ? "true" : "false");
  });
}

void resolve_failed_history_retry_command(CommandCall& call, std::string history_id, records::LoginState expected_login) {
  // Runs on the calling thread and, unlike the retry itself, has no login session check in front
  // of it, because no service host is built here.
  auto prepared = history_retry::prepare_failed_history_retry(*call.app, history_id, expected_login);
  if (const auto* error = std::get_if<recordings::HistoryRetryError>(&prepared)) {
    call.reject(recordings::serialize_history_retry_error(*error));
  } else {
    call.resolve(records::write_history_item_json(std::get<records::HistoryItem>(prepared)));
  }
}

void retry_failed_history_command(CommandCall& call, std::string history_id,
                                  realtime::RealtimeTicketSignedParameters signed_params,
                                  std::optional<history_retry::HistoryRetrySnapshot> snapshot,
                                  std::optional<records::LoginState> expected_login) {
  // Checked before anything is queued, so a call without the session is answered at once and takes
  // no place on the lane.
  if (call.app->try_state<realtime::LoginSession>() == nullptr) {
    not_built(call);
    return;
  }
  state::App* app = call.app;
  // The retry waits on the speech service between its record and file steps.
  app->runtime().spawn_network(core::NetworkLane::services, [app, reply = call.reply, id = std::move(history_id),
                                                       params = std::move(signed_params), snapshot = std::move(snapshot),
                                                       login = std::move(expected_login)]() mutable {
    const realtime::ServiceHost host = app_service_host(*app);
    // The snapshot and the expected login are passed on as they came; one that was not given
    // arrives as an empty optional, not as a default record.
    auto outcome = history_retry::run_history_retry(*app, host, id, params, snapshot, login);
    if (const auto* error = std::get_if<recordings::HistoryRetryError>(&outcome)) {
      reply.reject(recordings::serialize_history_retry_error(*error));
    } else {
      reply.resolve(records::write_history_item_json(std::get<records::HistoryItem>(outcome)));
    }
  });
}

}  // namespace velmora::app
