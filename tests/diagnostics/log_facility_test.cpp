/*
 * Installs the shared logging facility on a directory of its own, sends records through it and
 * reads the log files back. The fixture chooses the directory and removes the facility after each
 * test, so that a facility left by one test does not serve the next. Tests that read files call
 * remove_log_facility() first and look at the output afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "diagnostics/log_facility.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace velmora::diagnostics;

class LogFacility : public velmora::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // No code here creates this subdirectory, so a successful install also shows that the
    // directory need not exist beforehand.
    dir_ = dir_ / "logs";
  }
  void TearDown() override {
    remove_log_facility();
    // Puts back the path the base fixture set up, so that its TearDown sees the same dir_ as after
    // its own SetUp.
    dir_ = dir_.parent_path();
    TempDirTest::TearDown();
  }
};

TEST_F(LogFacility, RotatesAtTheByteLimit) {
  LogFacilityOptions options;
  options.directory = dir_;
  options.to_stdout = false;
  ASSERT_TRUE(install_log_facility(options).has_value());
  const std::string message(1000, 'm');
  std::size_t line_bytes = 0;
  // A line takes 1000 message bytes, a 59-byte prefix and a newline, 1060 in all. 494 lines
  // (523,640 bytes) fit under 524,288, and the other 206 go to the new file.
  for (int i = 0; i < 700; ++i) log_info("velmora_lib", message);
  remove_log_facility();

  ASSERT_TRUE(std::filesystem::exists(dir_ / "velmora.log"));
  ASSERT_TRUE(std::filesystem::exists(dir_ / "velmora.1.log"));
  std::ifstream rotated(dir_ / "velmora.1.log");
  std::string first_line;
  std::getline(rotated, first_line);
  line_bytes = first_line.size() + 1;
  const auto rotated_size = std::filesystem::file_size(dir_ / "velmora.1.log");
  EXPECT_LE(rotated_size, 524'288u);
  // With the check above, this means the file was closed only when one more line would not have
  // fitted.
  EXPECT_GT(rotated_size, 524'288u - line_bytes);
  // A whole number of lines: no record is split between the two files.
  EXPECT_EQ(rotated_size % line_bytes, 0u);
  EXPECT_EQ(rotated_size + std::filesystem::file_size(dir_ / "velmora.log"), 700 * line_bytes);
  EXPECT_NE(first_line.find("][velmora_lib][INFO][userId=anonymous] mmm"), std::string::npos);
}

TEST_F(LogFacility, LetsInfoAndAboveThrough) {
  std::vector<std::string> lines;
  LogFacilityOptions options;
  options.directory = dir_;
  options.to_stdout = false;
  options.extra_output = [&lines](std::string_view line) { lines.emplace_back(line); };
  // Logged before the install; it must be dropped, not kept and written later.
  log_info("velmora_lib", "before the facility");
  ASSERT_TRUE(install_log_facility(options).has_value());
  EXPECT_TRUE(log_enabled(LogLevel::warn));
  EXPECT_FALSE(log_enabled(LogLevel::debug));
  for (LogLevel level : {LogLevel::error, LogLevel::warn, LogLevel::info, LogLevel::debug, LogLevel::trace}) {
    log_record(level, "velmora_lib::startup", std::string(log_level_name(level)) + "-record");
  }
  remove_log_facility();
  // Error, warn and info pass, in loop order, which the indexes below rely on.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[velmora_lib::startup][ERROR]"), std::string::npos);
  EXPECT_NE(lines[2].find("INFO-record"), std::string::npos);
  std::ifstream file(dir_ / "velmora.log");
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content.find("before the facility"), std::string::npos);
  EXPECT_EQ(content.find("DEBUG-record"), std::string::npos);
  EXPECT_NE(content.find("WARN-record\n"), std::string::npos);
}

TEST_F(LogFacility, FailsWhenTheDirectoryCannotBeMade) {
  std::filesystem::create_directories(dir_.parent_path());
  // The temporary stream closes at the end of the statement, so a regular file occupies the path
  // before the install.
  std::ofstream(dir_) << "a file where the directory should be";
  LogFacilityOptions options;
  options.directory = dir_;
  options.to_stdout = false;
  EXPECT_FALSE(install_log_facility(options).has_value());
}

}  // namespace
