#pragma once

// What the store needs of the history database, in one place: the load step
// opens it, migrates older history into it and moves its schema version on,
// and the account-scoped history operations call it. The setup passes an
// opener built over the history module; tests pass a small fake.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "common/result.h"
#include "records/history_item.h"

namespace velmora::store {

// The history schema's `user_version`: 0 a new file, 1 given its schema (or
// migrated, settings file not yet written), 2 settings file and database belong
// together.
class HistoryDatabase {
 public:
  virtual ~HistoryDatabase() = default;

  virtual Result<int> schema_version() = 0;
  // Version 0 only: creates the schema and sets version 1.
  virtual Result<void> create_schema() = 0;
  // One transaction: every row deleted, the records of `fill` inserted;
  // committed when `fill` succeeds, rolled back otherwise.
  using RecordSink = std::function<Result<void>(const std::string& storage_key, records::HistoryItem&& item)>;
  virtual Result<void> migrate_legacy_history(const std::function<Result<void>(const RecordSink&)>& fill) = 0;
  virtual Result<void> enable_wal() = 0;
  // 1 -> 2; any other version is left alone.
  virtual Result<void> mark_migration_complete() = 0;

  // The account-scoped rows (`account` is the history storage key). A
  // database that does not offer them answers with an unavailable error.
  struct RemovedRefs {
    std::vector<std::string> audio_files;    // no remaining row names them
    std::vector<std::string> utterance_ids;  // of the removed records
  };
  virtual Result<std::optional<records::HistoryItem>> find_item(const std::string& account, const std::string& id);
  // Insert, or replace every column of the existing row (account, id).
  virtual Result<void> upsert_item(const std::string& account, const records::HistoryItem& item);
  // The listed ids, all rows (no ids, no bound) or those older than before_us;
  // none when nothing was removed.
  virtual Result<std::optional<RemovedRefs>> delete_items(const std::string& account,
                                                         const std::optional<std::vector<std::string>>& ids,
                                                         std::optional<std::int64_t> before_us);
  // Any account's uncleaned audio naming the file.
  virtual Result<bool> is_audio_file_referenced(const std::string& file_name);
  // Whether the account has at least one row.
  virtual Result<bool> has_account_rows(const std::string& account);
};

// Opens the database file read-write; creates it only when `allow_create`.
using HistoryDatabaseOpener =
    std::function<Result<std::unique_ptr<HistoryDatabase>>(const std::filesystem::path& file, bool allow_create)>;

inline constexpr std::string_view history_database_error_prefix = "本地历史数据库操作失败：";

}  // namespace velmora::store
