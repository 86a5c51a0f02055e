/*
 * Builds records, and opens, fills and inspects the history database that a test keeps in its own
 * temp folder. The store's connection is opened on first use and then kept, and saves go through
 * it, while raw statements and row counts each open and close a plain SQLite connection on the
 * same path. A raw insert needs the tables to exist, so database() or save() has to run before it.
 */
#include "history_fixture.h"
#include "tests/support/temp_dir.h"

#include <sqlite3.h>


namespace velmora::history_store::testing {

records::HistoryItem make_item(std::string id, std::string created_at, std::string source, std::string result,
                             std::string mode) {
  records::HistoryItem item;
  item.id = std::move(id);
  item.created_at = std::move(created_at);
  item.source = std::move(source);
  item.result = std::move(result);
  item.mode = std::move(mode);
  item.character_count = count_visible_characters(item.source);
  return item;
}

HistoryDatabase& HistoryFixture::database() {
  if (!database_.has_value()) {
    auto opened = open_history_database(path(), true);
    EXPECT_TRUE(opened.has_value()) << opened.error().message;
    database_.emplace(std::move(opened).value());
    auto wal = enable_history_wal(*database_);
    EXPECT_TRUE(wal.has_value()) << wal.error().message;
  }
  return *database_;
}

void HistoryFixture::save(std::string_view account, const records::HistoryItem& item) {
  auto saved = insert_history_row(database(), account, item, ConflictClause::update);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
}

void HistoryFixture::raw_sql(const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path().string().c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  // The copy, the free and the close come before the assertion, because ASSERT_EQ returns from the
  // function on failure and would skip them.
  std::string text = message != nullptr ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

std::int64_t HistoryFixture::count_rows(const std::string& where) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path().string().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  const std::string sql = "SELECT COUNT(*) FROM history WHERE " + where;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
  // Stays -1 when no row comes back, which cannot be mistaken for a real count.
  std::int64_t count = -1;
  if (sqlite3_step(statement) == SQLITE_ROW) count = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return count;
}

}  // namespace velmora::history_store::testing
