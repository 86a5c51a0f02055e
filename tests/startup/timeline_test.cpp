/*
 * Exercises the startup log: how a record becomes a line of JSON, and how a timeline appends such
 * lines to a file while also logging them. Most timeline tests build a Clocked, call mark() on its
 * timeline, then read the file back with read_lines() and parse it. Time comes from two separate
 * sources, a monotonic clock for elapsed milliseconds and a wall clock for the timestamp. Files
 * live in a temporary folder for each case, and the last test checks the default path under an
 * isolated home.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/core_test_support.h"
#include "startup/startup.h"

namespace {

using namespace std::chrono;
using velmora::core_test::LogCapture;
using velmora::core_test::TempDir;
using velmora::startup::StartupTimeline;
using velmora::startup::TimelineOptions;

// A file that can't be opened gives an empty list, so a missing log shows up as a wrong line
// count. Newlines are stripped.
std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::ifstream stream(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// A timeline over a file in `folder`, with a clock the test moves.
struct Clocked {
  // The callbacks hold `this` and read the members when called, so a test can change them after
  // construction. For the same reason a Clocked must stay where it was built: in a moved one they
  // would still point at the old object.
  explicit Clocked(const std::filesystem::path& file, bool autostart = false) {
    TimelineOptions options;
    options.file_path = [file] { return std::optional<std::filesystem::path>(file); };
    options.autostart = [this] { return autostart_; };
    options.monotonic = [this] { return steady_clock::time_point(now_); };
    // The wall clock stands still, so advance() changes elapsedMs but not the timestamp.
    options.now = [] { return system_clock::time_point(seconds(1'700'000'000) + milliseconds(250)); };
    options.pid = 4242;
    autostart_ = autostart;
    timeline = std::make_unique<StartupTimeline>(std::move(options));
  }
  void advance(steady_clock::duration by) { now_ += by; }

  // Starts away from zero, so that counting from the clock's origin would give 100000 for the
  // first record instead of 0.
  steady_clock::duration now_ = seconds(100);
  bool autostart_ = false;
  std::unique_ptr<StartupTimeline> timeline;
};

TEST(Rfc3339, WritesUtcWithANumericOffset_AndTheFewestExactFractionDigits) {
  const auto base = system_clock::time_point(seconds(1'700'000'000));
  struct Case {
    system_clock::duration offset;
    const char* expected;
  };
  // Fractions come in groups of three digits: 120'000 microseconds is written .120, not .12, and a
  // single nanosecond needs all nine.
  const std::vector<Case> cases = {
      {nanoseconds(0), "2023-11-14T22:13:20+00:00"},
      {milliseconds(5), "2023-11-14T22:13:20.005+00:00"},
      {microseconds(123'456), "2023-11-14T22:13:20.123456+00:00"},
      {microseconds(120'000), "2023-11-14T22:13:20.120+00:00"},
      {nanoseconds(1), "2023-11-14T22:13:20.000000001+00:00"},
      {nanoseconds(999'999'999), "2023-11-14T22:13:20.999999999+00:00"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.expected);
    EXPECT_EQ(velmora::startup::rfc3339_utc(base + entry.offset), entry.expected);
  }
}

TEST(StartupRecord, IsOneCompactLineWithItsEightKeysInByteOrder_DetailEscaped) {
  velmora::startup::StartupRecord record;
  record.autostart = true;
  record.detail = "say \"hi\"\nnext\t你好";
  record.elapsed_ms = 12;
  record.phase = "setup-enter";
  record.pid = 77;
  record.time = "2023-11-14T22:13:20+00:00";
  const std::string line = velmora::startup::startup_record_json(record);
  // The build number and version are not set above, so these literals must change along with the
  // program's. The Chinese text stays as UTF-8, while quotes, newline and tab are escaped.
  EXPECT_EQ(line,
            "{\"autostart\":true,\"buildNumber\":\"20261112104707\",\"detail\":\"say \\\"hi\\\"\\nnext\\t你好\","
            "\"elapsedMs\":12,\"phase\":\"setup-enter\",\"pid\":77,\"time\":\"2023-11-14T22:13:20+00:00\","
            "\"version\":\"1.1.0\"}");
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(StartupTimeline, CreatesTheFolder_CountsFromItsFirstRecord_AndLogsEveryRecord) {
  TempDir folder;
  LogCapture log;
  const auto file = folder.path() / "com.velmora" / "startup" / "startup.jsonl";
  Clocked clock(file, /*autostart=*/true);
  clock.timeline->mark("process-entry", "");
  // 37.9 ms, so rounding to the nearest would give 38.
  clock.advance(milliseconds(37) + microseconds(900));
  clock.timeline->mark("main-startup-signal", "page-load");

  const auto lines = read_lines(file);
  ASSERT_EQ(lines.size(), 2u);
  const auto first = nlohmann::json::parse(lines[0]);
  const auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(first["phase"], "process-entry");
  EXPECT_EQ(first["elapsedMs"], 0);
  EXPECT_EQ(first["pid"], 4242);
  EXPECT_EQ(first["autostart"], true);
  EXPECT_EQ(first["time"], "2023-11-14T22:13:20.250+00:00");
  EXPECT_EQ(second["elapsedMs"], 37);  // rounded down
  EXPECT_EQ(second["detail"], "page-load");
  EXPECT_TRUE(log.has("[velmora_lib::startup][INFO]"));
  EXPECT_TRUE(log.has("[startup] elapsedMs=0 phase=process-entry detail="));
  EXPECT_TRUE(log.has("[startup] elapsedMs=37 phase=main-startup-signal detail=page-load"));
}

// Another local user must not read when and how the program started, even
// from a process started with an open umask.
TEST(StartupTimeline, FolderAndFileAreTheUsersOnly_WhateverTheUmask) {
  TempDir folder;
  // The umask belongs to the whole process, so it is put back before any check can fail. At 0 it
  // masks nothing, and the exact modes below must come from the timeline itself.
  const mode_t saved = ::umask(0);
  const auto file = folder.path() / "com.velmora" / "startup" / "startup.jsonl";
  Clocked(file).timeline->mark("process-entry", "");
  ::umask(saved);
  EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(file.parent_path()).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(file.parent_path().parent_path()).permissions(), std::filesystem::perms::owner_all);
}

TEST(StartupTimeline, AppendsUpToTwoMebibytes_AndStartsAfreshAboveThat) {
  struct Case {
    const char* name;
    std::uintmax_t existing_bytes;
    std::size_t expected_lines;
  };
  const std::vector<Case> cases = {
      {"exactly 2 MiB is appended to", velmora::startup::kStartupLogResetBytes, 2},
      {"one byte more starts empty", velmora::startup::kStartupLogResetBytes + 1, 1},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    TempDir folder;
    const auto file = folder.path() / "startup.jsonl";
    {
      std::ofstream stream(file, std::ios::binary);
      // The filler and its newline add up to exactly existing_bytes and form one line. Appending
      // then gives 2 lines and starting afresh gives 1; without the newline the record would join
      // the filler and both cases would count 1.
      std::string filler(entry.existing_bytes - 1, 'x');
      stream << filler << '\n';
    }
    Clocked clock(file);
    clock.timeline->mark("process-entry", "");
    const auto lines = read_lines(file);
    ASSERT_EQ(lines.size(), entry.expected_lines);
    EXPECT_NE(lines.back().find("\"process-entry\""), std::string::npos);
  }
}

TEST(StartupTimeline, StillLogsButWritesNoFile_WhenTheFolderCannotBeMadeOrResolved) {
  TempDir folder;
  LogCapture log;
  // A file stands where the folder should be.
  std::ofstream(folder.path() / "blocked") << "file";
  // A regular file can't have children, so creating the folders fails even for a privileged user.
  Clocked blocked(folder.path() / "blocked" / "startup" / "startup.jsonl");
  blocked.timeline->mark("process-entry", "");
  EXPECT_FALSE(blocked.timeline->has_file());

  TimelineOptions unresolved;
  // The other failure: no path at all, as opposed to one that can't be created.
  unresolved.file_path = [] { return std::optional<std::filesystem::path>(); };
  StartupTimeline nowhere(std::move(unresolved));
  nowhere.mark("context-ready", "");
  EXPECT_FALSE(nowhere.has_file());

  EXPECT_TRUE(log.has("phase=process-entry"));
  EXPECT_TRUE(log.has("phase=context-ready"));
}

TEST(StartupTimeline, EvaluatesAutostartForEveryRecord) {
  TempDir folder;
  const auto file = folder.path() / "startup.jsonl";
  Clocked clock(file, false);
  clock.timeline->mark("a", "");
  // Changed after the first record, so a value cached at construction or at the first mark would
  // fail the last check.
  clock.autostart_ = true;
  clock.timeline->mark("b", "");
  const auto lines = read_lines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["autostart"], false);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["autostart"], true);
}

TEST(StartupTimeline, NeverInterleavesLines_WhenManyThreadsRecordAtOnce) {
  TempDir folder;
  const auto file = folder.path() / "startup.jsonl";
  TimelineOptions options;
  options.file_path = [file] { return std::optional<std::filesystem::path>(file); };
  StartupTimeline timeline(std::move(options));
  const std::string long_detail(3'000, 'd');  // longer than one pipe-sized write
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 8; ++thread) {
    threads.emplace_back([&timeline, &long_detail, thread] {
      // 800 details of 3'000 bytes come to 2'400'000, more than the 2'097'152 of the reset limit.
      // The count of 800 below therefore also requires that one timeline does not start the file
      // afresh between its records.
      for (int record = 0; record < 100; ++record) timeline.mark("phase-" + std::to_string(thread), long_detail);
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = read_lines(file);
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    // With exceptions off, a broken line yields a discarded value, and the assertion can show its
    // first 80 characters.
    const auto record = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << line.substr(0, 80);
    EXPECT_EQ(record["detail"], long_detail);
  }
}

TEST(StartupTimelineFile, LivesInTheLocalDataFolderOfTheProgram) {
  // Must come first, because the default path and the expected one both depend on the environment
  // it prepares.
  velmora::core_test::isolated_home();
  auto path = velmora::startup::startup_log_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.velmora" / "startup" / "startup.jsonl");
}

}  // namespace
