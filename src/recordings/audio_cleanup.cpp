#include "recordings/audio_cleanup.h"

#include <system_error>

#include "core/log.h"
#include "recordings/recording_store.h"
#include "recordings/recovery_metadata.h"
#include "state/app_state.h"
#include "store/local_store_access.h"
#include "store/store_accounts.h"

namespace velmora::recordings {
namespace {

namespace fs = std::filesystem;

// Removes one file; a missing file counts as removed. Answers the error text
// of any other failure.
std::optional<std::string> remove_file(const fs::path& file) {
  std::error_code error;
  fs::remove(file, error);
  if (!error || error == std::errc::no_such_file_or_directory) return std::nullopt;
  return store::os_error_text(error.value());
}

void log_pending_history_deletion(const std::string& file_name, const std::string& error) {
  core::log_warn(local_audio_log_target,
                "[local-audio] history deletion pending file=" + core::log_value(file_name) + " error=" + error);
}

void log_pending_recording_deletion(const std::string& utterance_id, const std::string& error) {
  core::log_warn(local_audio_log_target,
                "[local-audio] recording deletion pending utteranceId=" + core::log_value(utterance_id) +
                    " error=" + error);
}

// What the retention copies under the lock for the work after it.
struct RetentionStart {
  fs::path store_file;
  std::string audio_key;
  records::LoginState login;
  std::optional<store::RemovedHistoryRefs> removed;
};

}  // namespace

void delete_history_audio_file(const fs::path& store_file, const std::string& account_key,
                               const std::vector<std::string>& file_names) {
  for (const std::string& name : file_names) {
    auto path = history_audio_file_path(store_file, account_key, name);
    if (!path.has_value()) {
      log_pending_history_deletion(name, path.error().message);
      continue;
    }
    if (auto failed = remove_file(path.value())) log_pending_history_deletion(name, *failed);
  }
}

void delete_local_recording(const fs::path& store_file, const std::string& account_key,
                            const std::vector<std::string>& utterance_ids) {
  for (const std::string& utterance_id : utterance_ids) {
    auto paths = recovery_recording_paths(store_file, account_key, utterance_id);
    if (!paths.has_value()) continue;
    // A metadata file that does not load says nothing about its owner, so it
    // does not protect the recording; one that names another account does.
    auto metadata = load_recovery_metadata(paths.value().metadata);
    if (metadata.has_value() && metadata.value().account_key != account_key) continue;
    for (const fs::path& file : {paths.value().pcm, paths.value().metadata}) {
      if (auto failed = remove_file(file)) log_pending_recording_deletion(utterance_id, *failed);
    }
    forget_local_recording_registration(store_file, utterance_id);
  }
}

void keep_files_still_named(store::LocalStore& store, store::RemovedHistoryRefs& removed) {
  if (store.has_history_database()) return;
  std::erase_if(removed.audio_files, [&](const std::string& file_name) {
    auto named = store::history_refers_to_audio_file(store, file_name);
    // When the question cannot be answered the file stays: the orphan sweep
    // removes it later if no record needs it.
    return !named.has_value() || named.value();
  });
}

void delete_removed_history_files(const fs::path& store_file, const std::string& account_key,
                                  const store::RemovedHistoryRefs& removed) {
  delete_history_audio_file(store_file, account_key, removed.audio_files);
  delete_local_recording(store_file, account_key, removed.utterance_ids);
}

std::string emit_history_changed(const state::App& app, const store::LocalStore& store) {
  std::string payload = records::write_history_list_json(store.data.history);
  app.shell().emit_all(std::string(history_changed_event), payload);
  return payload;
}

Result<void> apply_history_retention(const state::App& app, const std::optional<std::string>& expected_audio_key) {
  state::AppState& app_state = state::app_state(app);
  auto started = app_state.with_store([&](state::StoreAccess& access) -> Result<RetentionStart> {
    store::LocalStore* local = store::local_store_of(access);
    if (local == nullptr) return make_error(ErrorCode::unavailable, "the local store is not loaded");
    auto removed = store::purge_expired_history(*local, local->seams.now_unix_ms(), expected_audio_key);
    if (!removed.has_value()) return removed.error();
    if (removed.value().has_value()) keep_files_still_named(*local, *removed.value());
    return RetentionStart{local->path, store::audio_storage_key(*local), local->data.login, removed.value()};
  });
  if (!started.has_value()) return started.error();
  const RetentionStart& start = started.value();
  if (!start.removed.has_value()) return {};

  delete_removed_history_files(start.store_file, start.audio_key, *start.removed);

  app_state.with_store([&](state::StoreAccess& access) {
    const store::LocalStore* local = store::local_store_of(access);
    // After a switch the windows already show the other account: a list
    // sent now would overwrite what they show.
    if (local != nullptr && store::matches_current_login(*local, start.login)) emit_history_changed(app, *local);
  });
  return {};
}

}  // namespace velmora::recordings
