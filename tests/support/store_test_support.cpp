/*
 * Lets store tests run on a plain text file in place of the history database, with predictable ids
 * and time. The fake keeps only the file's path and reads the file again on each call that needs
 * its content, so a test can inspect or change it between calls. open_test_store joins the test
 * seams, the credentials and an optional opener, loads the store and wraps it for the caller.
 */
#include "tests/support/store_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "history_store/history_database.h"
#include "store/store_history.h"
#include "store/store_load.h"

namespace velmora::store::testing {
namespace {

class FakeDatabase final : public HistoryDatabase {
 public:
  explicit FakeDatabase(std::filesystem::path file) : file_(std::move(file)) {}
  Result<int> schema_version() override { return read_fake_database(file_).version; }
  Result<void> create_schema() override { return set_version(1); }
  // Rows are gathered in memory and written only after `fill` succeeds, so a failed migration
  // leaves the file as it was. Clearing the old rows first means that a repeated migration
  // replaces them instead of doubling them; the version is kept.
  Result<void> migrate_legacy_history(const std::function<Result<void>(const RecordSink&)>& fill) override {
    FakeDatabaseFile content = read_fake_database(file_);
    content.rows.clear();
    auto filled = fill([&](const std::string& key, records::HistoryItem&& item) -> Result<void> {
      // Only the key and the id survive: key "a" with id "7" becomes "a<TAB>7".
      content.rows.push_back(key + "\t" + item.id);
      return {};
    });
    if (!filled.has_value()) return filled;
    write_fake_database(file_, content);
    return {};
  }
  Result<void> enable_wal() override { return {}; }
  // Only version 1 moves on to 2. A file still at 0, or already at 2, stays unchanged and the call
  // succeeds all the same.
  Result<void> mark_migration_complete() override {
    if (read_fake_database(file_).version != 1) return {};
    return set_version(2);
  }

 private:
  Result<void> set_version(int version) {
    FakeDatabaseFile content = read_fake_database(file_);
    content.version = version;
    write_fake_database(file_, content);
    return {};
  }
  std::filesystem::path file_;
};

}  // namespace

// A missing or empty file reads as version 0 without rows. A first line that does not start with a
// number makes std::stoi throw.
FakeDatabaseFile read_fake_database(const std::filesystem::path& file) {
  FakeDatabaseFile content;
  std::ifstream in(file);
  std::string line;
  if (std::getline(in, line)) content.version = std::stoi(line);
  while (std::getline(in, line)) content.rows.push_back(line);
  return content;
}

void write_fake_database(const std::filesystem::path& file, const FakeDatabaseFile& content) {
  std::ofstream out(file, std::ios::trunc);
  out << content.version << "\n";
  for (const auto& row : content.rows) out << row << "\n";
}

HistoryDatabaseOpener fake_database_opener() {
  return [](const std::filesystem::path& file, bool allow_create) -> Result<std::unique_ptr<HistoryDatabase>> {
    if (!std::filesystem::exists(file)) {
      // Refused before anything is written, so a load that may not create the database leaves no
      // file behind.
      if (!allow_create) return make_error(ErrorCode::io_failed, "本地历史数据库操作失败：unable to open database file");
      write_fake_database(file, {});
    }
    return std::unique_ptr<HistoryDatabase>(std::make_unique<FakeDatabase>(file));
  };
}

StoreSeams test_seams() {
  StoreSeams seams = default_store_seams();
  // Shared by copies of the seams, so they go on with one sequence; each test_seams() call starts
  // again at 1.
  auto counter = std::make_shared<int>(0);
  seams.new_uuid = [counter] {
    char text[40];
    // 24 fixed characters and 12 digits make 36, which fits the buffer with its closing zero; the
    // first id ends in 000000000001.
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", ++*counter);
    return std::string(text);
  };
  seams.now_unix_ms = [] { return std::int64_t{1'700'000'000'000}; };
  seams.sleep = [](std::chrono::milliseconds) {};
  seams.log_warning = [](std::string_view) {};
  seams.log_info = [](std::string_view) {};
  seams.count_visible_characters = history_store::count_visible_characters;
  seams.history_time_us = history_time_from_sort_time(history_store::history_sort_time_us);
  return seams;
}

std::unique_ptr<LocalStoreAccess> open_test_store(const std::filesystem::path& folder,
                                                  std::shared_ptr<CredentialForm> credentials,
                                                  HistoryDatabaseOpener history) {
  LoadStoreOptions options;
  options.app_data = folder / "com.velmora";
  options.open_history_database = std::move(history);
  // The options get a bare pointer, so the shared one is moved on only after open_store has
  // returned.
  options.credentials = credentials.get();
  options.seams = test_seams();
  auto loaded = open_store(folder, std::move(options));
  if (!loaded.has_value()) {
    ADD_FAILURE() << "store did not load: " << loaded.error().message;
    return nullptr;
  }
  return std::make_unique<LocalStoreAccess>(std::move(loaded).value(), std::move(credentials));
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const std::filesystem::path& file, const std::string& text) {
  // An ofstream does not create missing folders, so they must exist before it opens the file.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace velmora::store::testing
