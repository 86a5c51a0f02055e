#pragma once

// The store's view of the history database (store/history_database_port.h)
// served by this module: the setup hands make_store_history_opener() to the
// store's load step. The store keeps the version policy; this side only
// opens, creates the schema, migrates, switches to WAL and marks.

#include "history_store/history_database.h"
#include "store/history_database_port.h"

namespace velmora::history_store {

class StoreHistoryDatabase final : public store::HistoryDatabase {
 public:
  explicit StoreHistoryDatabase(history_store::HistoryDatabase database) : database_(std::move(database)) {}

  Result<int> schema_version() override;
  Result<void> create_schema() override;
  Result<void> migrate_legacy_history(const std::function<Result<void>(const RecordSink&)>& fill) override;
  Result<void> enable_wal() override;
  Result<void> mark_migration_complete() override;

  Result<std::optional<records::HistoryItem>> find_item(const std::string& account, const std::string& id) override;
  Result<void> upsert_item(const std::string& account, const records::HistoryItem& item) override;
  Result<std::optional<RemovedRefs>> delete_items(const std::string& account,
                                                  const std::optional<std::vector<std::string>>& ids,
                                                  std::optional<std::int64_t> before_us) override;
  Result<bool> is_audio_file_referenced(const std::string& file_name) override;
  Result<bool> has_account_rows(const std::string& account) override;

  // The connection itself, for the account-scoped operations.
  history_store::HistoryDatabase& database() { return database_; }

 private:
  history_store::HistoryDatabase database_;
};

store::HistoryDatabaseOpener make_store_history_opener();

}  // namespace velmora::history_store
