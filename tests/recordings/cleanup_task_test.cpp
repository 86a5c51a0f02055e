// The orphan sweep on real files with set ages, and the clean-up task's
// schedule on a timer the test drives.

#include "recordings/cleanup_task.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <iterator>
#include <map>
#include <system_error>

#include "history_command_fixture.h"
#include "recording_files.h"
#include "store/local_store.h"
#include "store/store_accounts.h"
#include "tests/support/core_test_support.h"

namespace velmora::recordings {
namespace {

namespace fs = std::filesystem;
using history_commands_test::HistoryCommandApp;
using recordings_test::uuid;
using namespace std::chrono_literals;

class OrphanSweep : public ::testing::Test {
 protected:
  fs::path store_file() { return app.store_file(); }
  fs::path folder(const std::string& key = "guest") { return store_file().parent_path() / "audio" / "history" / key; }
  fs::path file(const std::string& name, fs::file_time_type::duration age, const std::string& key = "guest") {
    const fs::path path = folder(key) / name;
    recordings_test::write_file(path, "x");
    fs::last_write_time(path, now - age);
    return path;
  }
  Result<std::uint32_t> sweep() {
    return cleanup_orphan_audio(app.core.app, [this] { return now; });
  }

  HistoryCommandApp app;
  fs::file_time_type now = fs::file_time_type::clock::now();
};

TEST_F(OrphanSweep, RemovesOnlyOldUnreferencedArchivesAndStaleTemporaryFiles) {
  const fs::path young = file(uuid(1) + ".flac", 23h);
  const fs::path old = file(uuid(2) + ".flac", 24h);
  const fs::path referenced = file(uuid(3) + ".flac", 48h);
  const fs::path temporary = file(".x.tmp", 25h);
  const fs::path bare_temporary = file(".tmp", 25h);
  const fs::path plain_tmp = file("a.tmp", 300h);
  const fs::path notes = file("notes.txt", 300h);
  const fs::path refused_name = file("not-a-uuid.flac", 300h);
  const fs::path future = file(uuid(4) + ".flac", -1h);
  const fs::path other_account = file(uuid(5) + ".flac", 300h, "account-0123456789abcdef0123456789abcdef");
  fs::create_directories(folder() / (uuid(6) + ".flac"));
  fs::create_symlink(old, folder() / (uuid(7) + ".flac"));
  fs::last_write_time(old, now - 24h);

  records::HistoryItem item = HistoryCommandApp::item("h1", "2026-01-02T03:04:05Z", "text");
  item.audio = records::HistoryAudio{"guest/" + uuid(3) + ".flac", "flac", 1, 1, 32, "s", "t", false};
  app.add_item(item);

  auto swept = sweep();
  ASSERT_TRUE(swept.has_value()) << swept.error().message;
  // The old unreferenced archive, the two stale temporary files.
  EXPECT_EQ(swept.value(), 3u);
  for (const fs::path& gone : {old, temporary, bare_temporary}) EXPECT_FALSE(fs::exists(gone)) << gone;
  for (const fs::path& kept : {young, referenced, plain_tmp, notes, refused_name, future, other_account}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_TRUE(fs::is_directory(folder() / (uuid(6) + ".flac")));
  EXPECT_TRUE(fs::is_symlink(folder() / (uuid(7) + ".flac")));
  EXPECT_FALSE(fs::exists(store_file().parent_path() / "audio" / "recovery"));
}

TEST_F(OrphanSweep, AnswersZeroWithoutAFolderAndThroughItsRow) {
  EXPECT_EQ(sweep().value(), 0u);
  auto answered = app.call("cleanup_history_audio");
  ASSERT_TRUE(answered->ok) << answered->json;
  EXPECT_EQ(answered->json, "0");
}

// The listing breaks after its second entry, as a folder on a failing disk
// or a network share can: what was removed stays removed, and the sweep fails
// with the system's text in place of answering a count.
TEST_F(OrphanSweep, AListingThatFailsPartWayEndsTheSweepWithTheErrorsText) {
  for (const char* name : {".a.tmp", ".b.tmp", ".c.tmp"}) file(name, 48h);
  int advances = 0;
  auto failing = [&](fs::directory_iterator& entries, std::error_code& error) {
    if (++advances < 2) {
      entries.increment(error);
      return;
    }
    // As the library leaves it on a failed read: at the end, with the error.
    entries = fs::directory_iterator();
    error = std::make_error_code(std::errc::io_error);
  };
  auto swept = cleanup_orphan_audio(app.core.app, [this] { return now; }, failing);
  ASSERT_FALSE(swept.has_value()) << swept.value();
  EXPECT_EQ(swept.error().message, store::os_error_text(EIO));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

// A timer whose clock the test moves and whose due callbacks it fires.
struct DrivenTimer {
  std::chrono::steady_clock::time_point now{};
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> pending;
  int fired = 0;

  CleanupTimer timer() {
    return {[this] { return now; },
            [this](std::chrono::steady_clock::time_point due, std::function<void()> fire) {
              pending.emplace(due, std::move(fire));
            }};
  }
  // Fires everything due by `until`, moving the clock to each due time that
  // is later than it.
  void run_until(std::chrono::steady_clock::time_point until) {
    while (!pending.empty() && pending.begin()->first <= until) {
      auto next = pending.extract(pending.begin());
      now = std::max(now, next.key());
      ++fired;
      next.mapped()();
    }
    now = std::max(now, until);
  }
};

TEST_F(OrphanSweep, TheTaskRunsThirtySecondsAfterStartThenDailyAndMakesUpMissedDays) {
  DrivenTimer driven;
  run_history_cleanup_task(app.core.app, driven.timer());
  const auto start = driven.now;
  ASSERT_EQ(driven.pending.size(), 1u);
  EXPECT_EQ(driven.pending.begin()->first, start + 30s);

  const fs::path stale = file(".a.tmp", 48h);
  driven.run_until(start + 29s);
  EXPECT_EQ(driven.fired, 0);
  driven.run_until(start + 30s);
  EXPECT_EQ(driven.fired, 1);
  EXPECT_FALSE(fs::exists(stale));
  // The next run is a day later, not at once.
  ASSERT_EQ(driven.pending.size(), 1u);
  EXPECT_EQ(driven.pending.begin()->first, start + 30s + 86'400s);

  // The process slept for three days: the missed runs come one after another.
  driven.now = start + 30s + 3 * 86'400s + 5s;
  driven.run_until(driven.now);
  EXPECT_EQ(driven.fired, 4);
  EXPECT_EQ(driven.pending.begin()->first, start + 30s + 4 * 86'400s);
}

}  // namespace
}  // namespace velmora::recordings
