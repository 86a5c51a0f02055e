#include <gtest/gtest.h>

#include <utility>

#include <sqlite3.h>
#include <sys/stat.h>

#include "history_fixture.h"

namespace velmora::history_store::testing {
namespace {

constexpr std::string_view prefix = "本地历史数据库操作失败：";

class HistoryDatabaseOpen : public HistoryFixture {
 protected:
  void make_database_at_version(std::int64_t version) {
    { auto created = open_history_database(path(), true); ASSERT_TRUE(created.has_value()); }
    raw_sql("PRAGMA user_version=" + std::to_string(version));
  }
};

TEST_F(HistoryDatabaseOpen, FirstStart_CreatesSchemaAtVersionOne_AndMarkRaisesToTwo) {
  auto opened = open_history_database(path(), true);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(read_history_schema_version(opened.value()).value(), 1);
  ASSERT_TRUE(enable_history_wal(opened.value()).has_value());
  ASSERT_TRUE(mark_history_migration_complete(opened.value()).has_value());
  EXPECT_EQ(read_history_schema_version(opened.value()).value(), 2);
  // A second mark (and a mark at any other version) changes nothing.
  ASSERT_TRUE(mark_history_migration_complete(opened.value()).has_value());
  EXPECT_EQ(read_history_schema_version(opened.value()).value(), 2);
}

TEST_F(HistoryDatabaseOpen, SettingsFilePresentAndDatabaseMissing_FailsWithoutCreatingAFile) {
  auto opened = open_history_database(path(), false);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().message.starts_with(prefix)) << opened.error().message;
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(HistoryDatabaseOpen, VersionTable) {
  struct Case {
    std::int64_t version;
    bool allow_create;
    std::string expected;  // empty: opens
  };
  const Case cases[] = {
      {1, true, ""},
      {1, false, ""},
      {2, false, ""},
      {2, true, std::string(prefix) + "历史已迁移，但新版设置文件缺失，已保留历史数据库"},
      {0, false, std::string(prefix) + "不支持的数据库版本 0"},
      {3, false, std::string(prefix) + "不支持的数据库版本 3"},
      {-1, false, std::string(prefix) + "不支持的数据库版本 -1"},
      {3, true, std::string(prefix) + "不支持的数据库版本 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + " allow_create " + std::to_string(c.allow_create));
    std::filesystem::remove(path());
    make_database_at_version(c.version);
    auto opened = open_history_database(path(), c.allow_create);
    if (c.expected.empty()) {
      ASSERT_TRUE(opened.has_value()) << opened.error().message;
      EXPECT_EQ(read_history_schema_version(opened.value()).value(), c.version);
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().message, c.expected);
    }
    opened = Error{};
    // A refusal leaves the version alone.
    auto reread = open_history_database(path(), false);
    if (reread.has_value()) EXPECT_EQ(read_history_schema_version(reread.value()).value(), c.version);
  }
}

TEST_F(HistoryDatabaseOpen, WalAndTheNewFilesPageSizeAreStoredInTheFile) {
  database();
  raw_sql("SELECT 1");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path().string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  for (const auto& [pragma, expected] : {std::pair{"PRAGMA journal_mode", "wal"}, std::pair{"PRAGMA page_size", "8192"}}) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, pragma, -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), expected) << pragma;
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
}

// SQLite gives the -wal and -shm files the database file's mode.
TEST_F(HistoryDatabaseOpen, DatabaseAndItsWalFilesAreTheUsersOnly_WhateverTheUmask) {
  namespace fs = std::filesystem;
  const mode_t saved = ::umask(0);
  auto opened = open_history_database(path(), true);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  ASSERT_TRUE(enable_history_wal(opened.value()).has_value());
  ASSERT_TRUE(mark_history_migration_complete(opened.value()).has_value());
  ::umask(saved);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path file = path().string() + suffix;
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << file;
  }
}

TEST(HistoryRecordRules, VisibleCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"white space only", "  \n", 0},
      {"letters around a space", "a b", 2},
      {"combining accent", "e\xCC\x81", 1},
      {"regional indicator flag", "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3", 1},
      {"zwj family", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},
      {"chinese with full-width comma", "你好，世界", 5},
      {"ideographic space", "a\xE3\x80\x80" "b", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_visible_characters(c.text), c.expected);
  }
}

TEST(HistoryRecordRules, SortTime) {
  constexpr std::int64_t unparsed = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* text;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"2024-01-01T00:00:00Z", 1'704'067'200'000'000},
      {"2024-01-01T08:00:00+08:00", 1'704'067'200'000'000},
      {"2024-01-01T00:00:00.1234567Z", 1'704'067'200'123'456},
      {"1969-12-31T23:59:59Z", -1'000'000},
      {"2024-02-30T00:00:00Z", unparsed},
      {"2024-01-01 00:00:00", unparsed},
      {"2024-01-01T00:00:00", unparsed},
      {"yesterday", unparsed},
      {"", unparsed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(history_sort_time_us(c.text), c.expected);
  }
}

}  // namespace
}  // namespace velmora::history_store::testing

#include "history_store/store_port.h"

namespace velmora::history_store::testing {
namespace {

// The store's port, served by this module: its own version steps and the
// account-scoped rows.
TEST_F(HistoryFixture, StorePort_OpensCreatesAndServesAccountRows) {
  auto opener = make_store_history_opener();
  EXPECT_FALSE(opener(path(), false).has_value());
  EXPECT_FALSE(std::filesystem::exists(path()));
  auto opened = opener(path(), true);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  store::HistoryDatabase& port = *opened.value();
  EXPECT_EQ(port.schema_version().value(), 0);
  ASSERT_TRUE(port.create_schema().has_value());
  ASSERT_TRUE(port.enable_wal().has_value());
  EXPECT_EQ(port.schema_version().value(), 1);
  auto item = make_item("1", "2024-01-01T00:00:00Z");
  item.utterance_id = "u";
  ASSERT_TRUE(port.upsert_item("acc", item).has_value());
  EXPECT_EQ(port.find_item("acc", "1").value(), item);
  EXPECT_FALSE(port.find_item("other", "1").value().has_value());
  auto removed = port.delete_items("acc", std::nullopt, std::nullopt);
  ASSERT_TRUE(removed.has_value() && removed.value().has_value());
  EXPECT_EQ(removed.value()->utterance_ids, std::vector<std::string>{"u"});
  ASSERT_TRUE(port.mark_migration_complete().has_value());
  EXPECT_EQ(port.schema_version().value(), 2);
}

}  // namespace
}  // namespace velmora::history_store::testing
