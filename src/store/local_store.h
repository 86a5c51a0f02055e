#pragma once

// The opened store: the document in memory, the file it is saved to, the
// history database it belongs with, and the seams (clock, random ids, waits,
// the replacing rename, logging) that tests replace.
//
// Saving is a whole-file rewrite: a temporary file beside the store, written
// through one 8 KiB buffer, forced to disk, then renamed over the store file
// and the folder forced to disk, so the file on disk is always the old or the
// new complete document. Callers hold the AppState store lock for the whole
// read-change-save-rollback sequence.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/secret_codec.h"
#include "common/result.h"
#include "store/history_database_port.h"
#include "store/store_data.h"

namespace velmora::store {

inline constexpr std::string_view store_file_name = "velmora-settings-v2.json";
inline constexpr std::string_view previous_store_file_name = "velmora-store.json";
inline constexpr std::string_view legacy_store_file_name = "nimbra-store.json";
inline constexpr std::string_view history_database_file_name = "velmora-history.sqlite3";
inline constexpr std::string_view app_identifier = "com.velmora";

// A failed replacing rename, with the Windows error it stands for: 5 (access
// denied) for EACCES and EPERM, 32 (sharing violation) for EBUSY and
// ETXTBSY, 33 (lock violation) for EAGAIN; 0 for every other errno.
struct ReplaceFailure {
  int windows_error = 0;
  std::string text;
};
int windows_error_for_errno(int error_number);

struct StoreSeams {
  std::function<std::string()> new_uuid;     // version 4, lower-case hyphenated
  std::function<std::int64_t()> now_unix_ms;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Replaces `to` by `from` in one step and makes the rename durable.
  std::function<std::optional<ReplaceFailure>(const std::filesystem::path& from, const std::filesystem::path& to)>
      replace_file;
  std::function<void(std::string_view message)> log_warning;
  std::function<void(std::string_view message)> log_info;
  std::function<void(const std::optional<std::string>& user_id)> set_log_user_id;  // none: anonymous
  // User-perceived characters that hold something other than white space
  // (the history module's count, so stored counts and the pages agree);
  // required, left empty by default_store_seams().
  std::function<std::uint32_t(std::string_view text)> count_visible_characters;
  // createdAt as microseconds since the epoch; none when it does not parse
  // (the history module's reading of the time, required for the purge).
  std::function<std::optional<std::int64_t>(std::string_view created_at)> history_time_us;
};

// Real clock, OpenSSL random ids, real sleeps, rename(2) plus a folder fsync,
// and the store log target at warning and info level; no character count.
StoreSeams default_store_seams();

std::string new_uuid_v4();
bool is_uuid_text(std::string_view text);  // 36 characters, hex in 8-4-4-4-12

struct LocalStore {
  StoreData data;
  std::filesystem::path path;                    // of velmora-settings-v2.json
  std::unique_ptr<HistoryDatabase> history;      // none: history lives in the document
  std::uint64_t login_generation = 0;            // not stored
  const json::SecretCodec* secrets = nullptr;    // how credentials are held at rest
  StoreSeams seams;

  bool has_history_database() const { return history != nullptr; }
};

// "." + the store file's name + "." + a new UUID + ".tmp", in the store's folder.
std::filesystem::path temporary_store_path(const LocalStore& store);
bool is_temporary_store_name(std::string_view file_name);

// Writes the whole document and replaces the store file. On success a
// present attribution state is no longer dirty. The error is the failing
// operation's text ("<message> (os error N)") or the writer's; the store file
// is untouched then and the temporary file gone.
Result<void> save_store(LocalStore& store);

StoreData snapshot_store(const LocalStore& store);

// The rollback protocol: changes the document, saves, and puts the snapshot
// back when the save fails (the save's error is returned).
Result<void> change_and_save(LocalStore& store, const std::function<void(LocalStore&)>& change);

// Removes the temporary files an interrupted save left in `folder` (only
// names of the temporary-file pattern); returns how many went.
std::size_t remove_stray_temporary_files(const std::filesystem::path& folder,
                                         const std::function<void(std::string_view)>& log_warning);

// "<strerror> (os error N)", the form every file error of the store takes.
std::string os_error_text(int error_number);

}  // namespace velmora::store
