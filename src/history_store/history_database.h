#pragma once

// The per-account history database "velmora-history.sqlite3": the store's
// read-write connection and every operation the store runs on it.
//
// Contract shared by everything here:
// - A HistoryDatabase is used by one thread at a time; the store keeps it
//   under the application state lock for the life of the process.
// - Every failure is an Error whose message is the user-facing text:
//   history_error_prefix followed by SQLite's, the JSON reader's or a fixed
//   description. The one exception is the differing-duplicate refusal of the
//   legacy migration (legacy_duplicate_text), which carries no prefix.
// - `account` is always the account's history storage key; rows of other
//   accounts are never read or changed, except by the audio-file check,
//   which looks at every account on purpose (a file is kept while any row
//   names it).
// - sqlite3.h is not included here; the connection is an opaque handle.
// - The store's load step reaches the open/version/migration/WAL/mark steps
//   through store_port.h (its HistoryDatabase port); the retention purge is
//   delete_history_rows with no ids and a bound.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "records/history_item.h"
#include "store/legacy_store.h"

namespace velmora::history_store {

inline constexpr std::string_view history_database_file_name = "velmora-history.sqlite3";
inline constexpr std::string_view history_error_prefix = "本地历史数据库操作失败：";
inline constexpr std::string_view legacy_duplicate_text = "旧历史中同一账号存在内容不同的重复记录，原文件已保留";

namespace detail {
class Connection;  // the RAII SQLite wrapper with its statement cache
}

// The store's read-write connection (and, through open_history_reader in
// history_queries.h, a read-only one). Move-only; closing happens on
// destruction.
class HistoryDatabase {
 public:
  explicit HistoryDatabase(std::unique_ptr<detail::Connection> connection);
  HistoryDatabase(HistoryDatabase&&) noexcept;
  HistoryDatabase& operator=(HistoryDatabase&&) noexcept;
  ~HistoryDatabase();

  detail::Connection& connection() { return *connection_; }

 private:
  std::unique_ptr<detail::Connection> connection_;
};

// Opens (and, only with allow_create, creates) the database read-write:
// busy timeout 5 s, synchronous FULL, 4096 KiB cache, temporary storage in
// files. allow_create is true exactly when the store's settings file does
// not exist yet. Version 0 with allow_create gets the schema and version 1;
// with allow_create versions 0/1 open and 2 is refused (the settings file
// vanished after a completed migration); without it 1 and 2 open. Any other
// version is refused as unsupported. A refusal never changes the file.
Result<HistoryDatabase> open_history_database(const std::filesystem::path& path, bool allow_create);

// The two halves of open_history_database, for callers that keep the
// version policy themselves: the connection with its settings (no version
// check), and the schema batch followed by version 1.
Result<HistoryDatabase> open_history_connection(const std::filesystem::path& path, bool allow_create);
Result<void> create_history_schema(HistoryDatabase& database);

// The schema version held in `user_version`.
Result<std::int64_t> read_history_schema_version(HistoryDatabase& database);

// Switches the file to write-ahead logging; fails when SQLite answers any
// journal mode other than "wal". Called on every start.
Result<void> enable_history_wal(HistoryDatabase& database);

// Raises the schema version from 1 to 2 after the store saved its settings
// file; any other version is left alone and the call succeeds.
Result<void> mark_history_migration_complete(HistoryDatabase& database);

// Reads the older store file, handing each history record to the sink as it
// is read; normally a call of store::migrate_store_history with that sink.
using LegacyStoreReader = std::function<Result<store::MigratedStore>(const store::LegacyHistorySink& sink)>;

// The one-time move of an older JSON history, while the settings file is
// absent (schema version 1). In one transaction: empties the history table,
// then, given a reader, lets it file every older record (recounted, a zero
// duration dropped, inserted with the do-nothing clause and the duplicate
// check); without a reader (an empty function) returns a fresh store: the
// default settings, signed out, no history. Any failure rolls the table
// back to what it held before the call; the reader's errors come back
// unchanged, the database's with the prefix.
Result<store::MigratedStore> migrate_legacy_history(HistoryDatabase& database, const LegacyStoreReader& reader);

// The sink that files one legacy record (used by migrate_legacy_history;
// exposed for the store's own tests). Runs inside the caller's transaction.
store::LegacyHistorySink legacy_history_sink(HistoryDatabase& database);

enum class ConflictClause {
  invalid = 0,
  update,      // the store's save: the row takes every new column value
  do_nothing,  // the legacy migration: an existing row is kept
};

// Inserts (or, with the update clause, replaces) one record of the account;
// returns the changed-row count: 1, or 0 when do_nothing met an existing row.
Result<std::int64_t> insert_history_row(HistoryDatabase& database, std::string_view account,
                                        const records::HistoryItem& item, ConflictClause clause);

// Inserts one migrated record; an existing row of the same account and id
// must equal it in all 22 fields, else fails with legacy_duplicate_text.
Result<void> insert_legacy_history_item(HistoryDatabase& database, std::string_view account,
                                        const records::HistoryItem& item);

// What a deletion leaves to clean up: audio files no remaining row of any
// account names, and the utterance ids of the deleted records, both in the
// order met, repetitions kept.
struct DeletedHistoryRefs {
  std::vector<std::string> audio_files;
  std::vector<std::string> utterance_ids;
  friend bool operator==(const DeletedHistoryRefs&, const DeletedHistoryRefs&) = default;
};

// Deletes, in one transaction, the listed records (ids given), all records
// of the account (no ids, no bound), or the records older than before_us
// (no ids, a bound in sort_time microseconds; exclusive, and a record whose
// createdAt did not parse is never removed by age). None when nothing was
// deleted; on any failure nothing is deleted.
Result<std::optional<DeletedHistoryRefs>> delete_history_rows(HistoryDatabase& database, std::string_view account,
                                                              const std::optional<std::vector<std::string>>& ids,
                                                              std::optional<std::int64_t> before_us);

// The same report for a record the store removes from its own list.
void collect_history_item_refs(DeletedHistoryRefs& refs, const records::HistoryItem& item);

// The complete record (no preview cut) of the account with that id, or none.
Result<std::optional<records::HistoryItem>> read_history_item_json(HistoryDatabase& database, std::string_view account,
                                                                 std::string_view id);

// True when the account has at least one record.
Result<bool> has_account_history(HistoryDatabase& database, std::string_view account);

// True when a record of any account still names the (uncleaned) audio file.
Result<bool> is_audio_file_referenced(HistoryDatabase& database, std::string_view file_name);

// Record rules the store applies before saving a new record.
// Visible characters: grapheme clusters that are not white space.
std::uint32_t count_visible_characters(std::string_view text);
// createdAt (RFC 3339 with offset) as microseconds since the epoch; the
// smallest int64 when it does not parse, so such a record sorts oldest.
std::int64_t history_sort_time_us(std::string_view created_at);

}  // namespace velmora::history_store
