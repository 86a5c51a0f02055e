/*
 * Finds, saves, deletes and edits the current account's history records, through store.history
 * under the key from history_storage_key or, with no database, in store.data.history through
 * change_and_save. The edits share one path: find_history_item gives a copy, the checks and
 * changes are made on that copy, and save_history_item writes it back with `is_new` false, so a
 * refused edit leaves the stored record untouched. Deleting and purging hand back the audio files
 * and utterance ids of what was removed. A query that runs outside the lock takes a scope first
 * and has it compared afterwards.
 */
#include "store/store_history.h"

#include <algorithm>

#include "store/store_accounts.h"

namespace velmora::store {
namespace {

// Audio already marked cleaned is left out, the same rule history_refers_to_audio_file uses for
// the in-file list.
void collect_refs(RemovedHistoryRefs& refs, const records::HistoryItem& item) {
  if (item.audio.has_value() && !item.audio->cleaned) refs.audio_files.push_back(item.audio->file_name);
  if (item.utterance_id.has_value()) refs.utterance_ids.push_back(*item.utterance_id);
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Removes the matching in-file items with snapshot and rollback; none when
// nothing matched (nothing saved then).
Result<std::optional<RemovedHistoryRefs>> remove_in_file(LocalStore& store,
                                                         const std::function<bool(const records::HistoryItem&)>& match) {
  if (std::none_of(store.data.history.begin(), store.data.history.end(), match)) return std::nullopt;
  RemovedHistoryRefs refs;
  // The refs are filled while the list is rebuilt but returned only after the save succeeded, so a
  // caller never gets the files of records that the rollback kept.
  auto saved = change_and_save(store, [&](LocalStore& s) {
    std::vector<records::HistoryItem> kept;
    for (auto& item : s.data.history) {
      if (match(item)) {
        collect_refs(refs, item);
      } else {
        kept.push_back(std::move(item));
      }
    }
    s.data.history = std::move(kept);
    // Runs inside the same change, so what it does to the store is saved or rolled back together
    // with the list.
    store_account_profile(s);
  });
  if (!saved.has_value()) return saved.error();
  return refs;
}

}  // namespace

std::function<std::optional<std::int64_t>(std::string_view)> history_time_from_sort_time(
    std::int64_t (*sort_time_us)(std::string_view)) {
  return [sort_time_us](std::string_view created_at) -> std::optional<std::int64_t> {
    const std::int64_t time_us = sort_time_us(created_at);
    // The smallest int64 would count as older than any cut-off, so passing it on would make the
    // purge delete records whose time cannot be read.
    if (time_us == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return time_us;
  };
}

Result<std::optional<records::HistoryItem>> find_history_item(LocalStore& store, const std::string& id) {
  if (store.has_history_database()) {
    auto key = history_storage_key(store);
    if (!key.has_value()) return key.error();
    return store.history->find_item(key.value(), id);
  }
  for (const auto& item : store.data.history)
    if (item.id == id) return std::optional<records::HistoryItem>(item);
  return std::optional<records::HistoryItem>();
}

// A failure to get the storage key is returned as an error; it does not fall back to the in-file
// list.
Result<void> save_history_item(LocalStore& store, const records::HistoryItem& item, bool is_new) {
  if (store.has_history_database()) {
    auto key = history_storage_key(store);
    if (!key.has_value()) return key.error();
    return store.history->upsert_item(key.value(), item);
  }
  return change_and_save(store, [&](LocalStore& s) {
    auto& history = s.data.history;
    if (is_new) {
      // Erasing before inserting keeps the id unique: saving b as new into a, b, c gives b, a, c.
      std::erase_if(history, [&](const records::HistoryItem& existing) { return existing.id == item.id; });
      history.insert(history.begin(), item);
    } else {
      auto found = std::find_if(history.begin(), history.end(),
                                [&](const records::HistoryItem& existing) { return existing.id == item.id; });
      // An id no longer in the list is not added back, so an edit cannot revive a deleted record;
      // the call still saves and can succeed.
      if (found != history.end()) *found = item;
    }
    store_account_profile(s);
  });
}

Result<std::vector<records::HistoryItem>> store_dictation_history(LocalStore& store, records::HistoryItem item) {
  item.character_count = store.seams.count_visible_characters(item.source);
  if (item.duration_ms == 0u) item.duration_ms.reset();
  // Compared after the count and duration were settled above, so a repeat matches the form that
  // was stored. Only the front of the in-file list is looked at, also when a database is attached.
  if (store.data.history.empty() || !(store.data.history.front() == item)) {
    if (auto saved = save_history_item(store, item, true); !saved.has_value()) return saved.error();
  }
  return store.data.history;
}

// No `ids` means every record of the account, while an empty list means none. Having nothing to
// remove is a success with empty refs.
Result<RemovedHistoryRefs> delete_history_items(LocalStore& store, const std::optional<std::vector<std::string>>& ids) {
  if (store.has_history_database()) {
    auto key = history_storage_key(store);
    if (!key.has_value()) return key.error();
    auto removed = store.history->delete_items(key.value(), ids, std::nullopt);
    if (!removed.has_value()) return removed.error();
    return removed.value().value_or(RemovedHistoryRefs{});
  }
  if (ids.has_value() && ids->empty()) return RemovedHistoryRefs{};
  auto removed = remove_in_file(store, [&](const records::HistoryItem& item) { return !ids || contains(*ids, item.id); });
  if (!removed.has_value()) return removed.error();
  return removed.value().value_or(RemovedHistoryRefs{});
}

Result<std::optional<RemovedHistoryRefs>> purge_expired_history(LocalStore& store, std::int64_t now_unix_ms,
                                                                const std::optional<std::string>& audio_key) {
  // The key names the account the caller meant. If another is current now, its retention setting
  // and records must not be used.
  if (audio_key.has_value() && *audio_key != audio_storage_key(store)) return std::nullopt;
  const records::DictationSettings& settings = store.data.settings;
  if (!settings.keep_history || !settings.history_retention_days.has_value()) return std::nullopt;
  // Milliseconds become microseconds to match the record times. With now at 10,000,000,000 ms and
  // 30 days, 2,592,000,000 ms come off and the cut-off is 7,408,000,000,000 us. Widening the days
  // first matters, since 25 days in milliseconds already exceed a signed 32-bit integer.
  const std::int64_t cut_off_us = (now_unix_ms - std::int64_t{*settings.history_retention_days} * 86'400'000) * 1000;
  if (store.has_history_database()) {
    auto key = history_storage_key(store);
    if (!key.has_value()) return key.error();
    return store.history->delete_items(key.value(), std::nullopt, cut_off_us);
  }
  return remove_in_file(store, [&](const records::HistoryItem& item) {
    const auto time_us = store.seams.history_time_us(item.created_at);
    // Strictly older only: a record exactly at the cut-off stays, and so does one whose time
    // cannot be read.
    return time_us.has_value() && *time_us < cut_off_us;
  });
}

Result<std::string> assign_history_retry_request(LocalStore& store, const std::string& id) {
  auto found = find_history_item(store, id);
  if (!found.has_value()) return found.error();
  if (!found.value().has_value()) return make_error(ErrorCode::not_found, std::string(history_item_missing_message));
  records::HistoryItem item = *found.value();
  if (!item.error.has_value()) return make_error(ErrorCode::invalid_argument, std::string(history_item_finished_message));
  // Returns the id already assigned without saving, so repeated calls for one failed record get
  // the same request id until it is cleared.
  if (item.retry_request_id.has_value()) return *item.retry_request_id;
  item.retry_request_id = store.seams.new_uuid();
  if (auto saved = save_history_item(store, item, false); !saved.has_value()) return saved.error();
  return *item.retry_request_id;
}

Result<void> clear_history_retry_request(LocalStore& store, const std::string& id, const std::string& request_id) {
  auto found = find_history_item(store, id);
  if (!found.has_value()) return found.error();
  // Clears only the request the caller names, so a late call for an older request leaves a newer
  // id in place. A missing record or an absent id counts as already done.
  if (!found.value().has_value() || found.value()->retry_request_id != request_id) return {};
  records::HistoryItem item = *found.value();
  item.retry_request_id.reset();
  return save_history_item(store, item, false);
}

Result<std::optional<records::HistoryItem>> update_history_item_audio(LocalStore& store, const std::string& id,
                                                                    const records::HistoryAudio& audio) {
  auto found = find_history_item(store, id);
  // Passes on both a failed lookup and a missing record as they are; only a found record goes
  // further.
  if (!found.has_value() || !found.value().has_value()) return found;
  records::HistoryItem item = *found.value();
  item.audio = audio;
  // The record's duration follows the written audio, replacing whatever it held before.
  item.duration_ms = audio.duration_ms;
  item.audio_save_failed = false;
  if (auto saved = save_history_item(store, item, false); !saved.has_value()) return saved.error();
  return std::optional<records::HistoryItem>(std::move(item));
}

Result<RetriedHistory> apply_history_retry_result(LocalStore& store, const std::string& id, const std::string& source,
                                                  const std::string& result, const std::string& generation_id) {
  auto found = find_history_item(store, id);
  if (!found.has_value()) return found.error();
  if (!found.value().has_value()) return make_error(ErrorCode::not_found, std::string(history_item_missing_message));
  records::HistoryItem item = *found.value();
  // The error is what marks a record as open to a retry. It is reset below, so a second result for
  // the same record is refused here.
  if (!item.error.has_value()) return make_error(ErrorCode::invalid_argument, std::string(history_item_finished_message));
  item.source = source;
  item.result = result;
  item.generation_id = generation_id;
  // The failure fields and the request id go together with the error, so the finished record
  // carries no trace of the failed attempt.
  item.error.reset();
  item.failure_scope.reset();
  item.failure_code.reset();
  item.failure_retryable.reset();
  item.retry_request_id.reset();
  item.character_count = store.seams.count_visible_characters(item.source);
  if (item.duration_ms == 0u) item.duration_ms.reset();
  if (auto saved = save_history_item(store, item, false); !saved.has_value()) return saved.error();
  return RetriedHistory{std::move(item), store.data.history};
}

Result<records::HistoryItem> relink_history_recording(LocalStore& store, const std::string& id,
                                                    const std::string& utterance_id, const std::string& session_id) {
  if (!is_uuid_text(session_id) || !is_uuid_text(utterance_id))
    return make_error(ErrorCode::invalid_argument, std::string(recording_identity_invalid_message));
  auto found = find_history_item(store, id);
  if (!found.has_value()) return found.error();
  if (!found.value().has_value()) return make_error(ErrorCode::not_found, std::string(relink_item_missing_message));
  records::HistoryItem item = *found.value();
  // An absent failure_retryable passes, since an empty optional differs from false; only an
  // explicit false refuses. The session id must still be empty, so a record can be linked once and
  // a second call is refused.
  const bool allowed = item.error.has_value() && item.failure_retryable != false &&
                       item.utterance_id == utterance_id && !item.session_id.has_value();
  if (!allowed) return make_error(ErrorCode::invalid_argument, std::string(relink_refused_message));
  item.session_id = session_id;
  if (auto saved = save_history_item(store, item, false); !saved.has_value()) return saved.error();
  return item;
}

Result<bool> history_refers_to_audio_file(LocalStore& store, const std::string& file_name) {
  // The database is asked by file name alone, without an account key, while the in-file search
  // covers only the list currently loaded.
  if (store.has_history_database()) return store.history->is_audio_file_referenced(file_name);
  return std::any_of(store.data.history.begin(), store.data.history.end(), [&](const records::HistoryItem& item) {
    return item.audio.has_value() && !item.audio->cleaned && item.audio->file_name == file_name;
  });
}

Result<HistoryQueryScope> history_query_scope(const LocalStore& store, const records::LoginState& expected_login) {
  // Checked first, so a caller holding an outdated login gets the session error even when no
  // database is attached.
  if (!matches_current_login(store, expected_login))
    return make_error(ErrorCode::invalid_argument, std::string(account_session_changed_code));
  if (!store.has_history_database())
    return make_error(ErrorCode::unavailable, std::string(history_query_unavailable_message));
  auto key = history_storage_key(store);
  if (!key.has_value()) return key.error();
  return HistoryQueryScope{store.path.parent_path() / history_database_file_name, key.value(), store.login_generation};
}

// The generation, storage key and database path must all equal those taken earlier. A key that
// cannot be obtained counts as a changed scope, so the caller gets false and not an error.
bool history_query_scope_still_holds(const LocalStore& store, const HistoryQueryScope& scope) {
  if (!store.has_history_database() || store.login_generation != scope.login_generation) return false;
  auto key = history_storage_key(store);
  return key.has_value() && key.value() == scope.storage_key &&
         store.path.parent_path() / history_database_file_name == scope.database;
}

}  // namespace velmora::store
