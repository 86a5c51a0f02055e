#pragma once

// Removing the audio that deleted or expired history records leave behind,
// and applying the retention policy.
//
// Deleting files is best effort: a file already gone is no error, any other
// failure is logged as a warning with the word "pending" and the loop goes
// on. Rows deleted before stay deleted; what a failure leaves is found again
// by a later deletion (recordings) or the orphan sweep (history audio).
//
// The file work never runs under the store lock: callers copy the store file
// path and the audio storage key under the lock and release it first.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "state/registry.h"
#include "store/local_store.h"
#include "store/store_history.h"

namespace velmora::recordings {

inline constexpr std::string_view history_changed_event = "history:changed";

// Each "<account key>/<file>.flac" of `file_names` that passes the name check
// for `account_key` is removed from the account's history audio folder.
void delete_history_audio_file(const std::filesystem::path& store_file, const std::string& account_key,
                               const std::vector<std::string>& file_names);

// The ".pcm.part" and ".json" of each utterance's recovery recording, and its
// registration. A recording whose metadata names another account is left
// alone; an id that is no UUID is passed over without a word.
void delete_local_recording(const std::filesystem::path& store_file, const std::string& account_key,
                            const std::vector<std::string>& utterance_ids);

// The history kept in the store file reports the audio of every removed
// record, also a file that a remaining record still names; such a file is
// taken off the list here so that it stays on disk. (The history database
// leaves those out itself.) The caller holds the store lock.
void keep_files_still_named(store::LocalStore& store, store::RemovedHistoryRefs& removed);

// The two deletions above for what a history deletion reported.
void delete_removed_history_files(const std::filesystem::path& store_file, const std::string& account_key,
                                  const store::RemovedHistoryRefs& removed);

// Sends "history:changed" with the store file's history list to all windows while the caller
// still holds the store lock (so no later change can overtake it); answers
// the list sent.
std::string emit_history_changed(const state::App& app, const store::LocalStore& store);

// Deletes the current account's records older than the retention policy
// allows, with their audio and recordings, and tells the windows when any
// went and the login is still the one it started with. With an expected key
// it does nothing unless that key is still the current account's. Errors:
// the purge's (nothing deleted then) or a store that is not loaded.
Result<void> apply_history_retention(const state::App& app, const std::optional<std::string>& expected_audio_key);

}  // namespace velmora::recordings
