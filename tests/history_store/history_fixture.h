#pragma once

// A history database in a fresh temp folder, records built from a few
// fields, and raw SQL for what the API refuses to write (broken rows).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "history_store/history_database.h"
#include "records/history_item.h"
#include "tests/support/temp_dir.h"

namespace velmora::history_store::testing {

records::HistoryItem make_item(std::string id, std::string created_at, std::string source = "hello",
                             std::string result = "world", std::string mode = "dictate");

class HistoryFixture : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return folder_ / "velmora-history.sqlite3"; }
  // The store's connection on a database at version 1, in WAL mode.
  HistoryDatabase& database();
  void save(std::string_view account, const records::HistoryItem& item);
  // Raw statement on a separate connection (for rows the API never writes).
  void raw_sql(const std::string& sql);
  std::int64_t count_rows(const std::string& where = "1");

  // Goes after the database that lives in it.
  ::velmora::testing::TempDir folder_{"history"};
  std::optional<HistoryDatabase> database_;
};

}  // namespace velmora::history_store::testing
