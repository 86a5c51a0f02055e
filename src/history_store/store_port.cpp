/*
 * Answers the store's history requests by handing each one to this module's free functions over
 * the one database the object holds. The overrides mostly adapt result types: counts or details
 * the port has no place for are dropped, and an error from below is returned as it came. The
 * opener at the end opens a connection and wraps it, after which the calls run against that same
 * connection.
 */
#include "history_store/store_port.h"

#include <limits>

namespace velmora::history_store {

Result<int> StoreHistoryDatabase::schema_version() {
  auto version = read_history_schema_version(database_);
  if (!version.has_value()) return version.error();
  // A version beyond int is refused by the store like any unknown one.
  if (version.value() > std::numeric_limits<int>::max() || version.value() < std::numeric_limits<int>::min()) {
    // A version far below zero also becomes the largest int. A plain cast could wrap instead:
    // 4294967297 would typically come out as 1 and pass for a real version.
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(version.value());
}

Result<void> StoreHistoryDatabase::create_schema() { return create_history_schema(database_); }

Result<void> StoreHistoryDatabase::migrate_legacy_history(const std::function<Result<void>(const RecordSink&)>& fill) {
  LegacyStoreReader reader;
  // Without a fill the reader stays empty and is passed on like that.
  if (fill) {
    // Holds fill by reference, so the reader must not be kept beyond this call. The records travel
    // through the sink, which is why the returned MigratedStore is empty.
    reader = [&fill](const store::LegacyHistorySink& sink) -> Result<store::MigratedStore> {
      if (auto filled = fill(sink); !filled.has_value()) return filled.error();
      return store::MigratedStore{};
    };
  }
  auto migrated = history_store::migrate_legacy_history(database_, reader);
  if (!migrated.has_value()) return migrated.error();
  return {};
}

Result<void> StoreHistoryDatabase::enable_wal() { return enable_history_wal(database_); }

Result<void> StoreHistoryDatabase::mark_migration_complete() { return mark_history_migration_complete(database_); }

Result<std::optional<records::HistoryItem>> StoreHistoryDatabase::find_item(const std::string& account,
                                                                         const std::string& id) {
  return read_history_item_json(database_, account, id);
}

Result<void> StoreHistoryDatabase::upsert_item(const std::string& account, const records::HistoryItem& item) {
  auto saved = insert_history_row(database_, account, item, ConflictClause::update);
  if (!saved.has_value()) return saved.error();
  return {};
}

Result<std::optional<store::HistoryDatabase::RemovedRefs>> StoreHistoryDatabase::delete_items(
    const std::string& account, const std::optional<std::vector<std::string>>& ids,
    std::optional<std::int64_t> before_us) {
  auto deleted = delete_history_rows(database_, account, ids, before_us);
  if (!deleted.has_value()) return deleted.error();
  // Two levels of absence: an error returns above, while a missing value without an error reaches
  // the caller as an empty optional.
  if (!deleted.value().has_value()) return std::optional<RemovedRefs>();
  return std::optional<RemovedRefs>(
      RemovedRefs{std::move(deleted.value()->audio_files), std::move(deleted.value()->utterance_ids)});
}

Result<bool> StoreHistoryDatabase::is_audio_file_referenced(const std::string& file_name) {
  // The namespace is needed because the member of the same name hides the free function here.
  return history_store::is_audio_file_referenced(database_, file_name);
}

Result<bool> StoreHistoryDatabase::has_account_rows(const std::string& account) {
  return history_store::has_account_history(database_, account);
}

store::HistoryDatabaseOpener make_store_history_opener() {
  return [](const std::filesystem::path& file, bool allow_create) -> Result<std::unique_ptr<store::HistoryDatabase>> {
    auto opened = open_history_connection(file, allow_create);
    if (!opened.has_value()) return opened.error();
    return std::unique_ptr<store::HistoryDatabase>(new StoreHistoryDatabase(std::move(opened).value()));
  };
}

}  // namespace velmora::history_store
