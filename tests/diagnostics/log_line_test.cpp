/*
 * Compares rendered log lines with exact text and checks how the user label is cleaned. The label
 * is shared state: set_log_user_id() stores it and format_log_line() puts it into each line, so
 * the fixture clears it after every test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "diagnostics/diagnostics.h"

namespace {

using namespace velmora::diagnostics;

class LogLine : public ::testing::Test {
 protected:
  // Lines show local time, so the expected text holds only in a fixed zone; tzset() makes the C
  // library take up the new TZ.
  void SetUp() override {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
  }
  void TearDown() override { set_log_user_id(std::nullopt); }

  // 2026-03-01 01:15:02 UTC, 09:15:02 in Beijing.
  static std::chrono::system_clock::time_point sample_time() {
    return std::chrono::system_clock::from_time_t(1772327702);
  }
};

TEST_F(LogLine, RendersTimeTargetLevelLabelAndMessage) {
  // The braces in payload={} must come out unchanged: the message is data, not a format string.
  EXPECT_EQ(format_log_line({LogLevel::warn, "velmora_lib::diagnostics", "[renderer][realtime] phase=connect payload={}"},
                            sample_time()),
            "[2026-03-01 09:15:02][velmora_lib::diagnostics][WARN][userId=anonymous] [renderer][realtime] "
            "phase=connect payload={}");
  const std::pair<LogLevel, const char*> levels[] = {
      {LogLevel::error, "ERROR"}, {LogLevel::warn, "WARN"}, {LogLevel::info, "INFO"},
      {LogLevel::debug, "DEBUG"}, {LogLevel::trace, "TRACE"}};
  for (const auto& [level, name] : levels) {
    // The surrounding brackets make the search match the level field as a whole.
    EXPECT_NE(format_log_line({level, "t", "m"}, sample_time()).find(std::string("][") + name + "]["),
              std::string::npos);
  }
}

TEST_F(LogLine, LeavesLineBreaksInTheMessage) {
  set_log_user_id("u-1");
  // The line break is kept, so one record can cover two lines of a log file.
  EXPECT_EQ(format_log_line({LogLevel::info, "velmora_lib", "a\nb"}, sample_time()),
            "[2026-03-01 09:15:02][velmora_lib][INFO][userId=u-1] a\nb");
}

TEST_F(LogLine, LabelIsCleanedAndLimited) {
  std::string hundred_chinese;
  for (int i = 0; i < 100; ++i) hundred_chinese += "用";
  std::string eighty_chinese;
  // The limit counts characters: 80 of these are 240 bytes in UTF-8.
  for (int i = 0; i < 80; ++i) eighty_chinese += "用";
  struct Case {
    const char* name;
    std::optional<std::string> id;
    std::string expected;
  };
  // In the first row the inner bell is removed and the outer blanks are trimmed. \xC2\x85 is one
  // control character of two bytes, so cleaning has to work on characters, not bytes.
  const Case cases[] = {
      {"spaces, tab and bell", std::string(" \tus\aer-42 \t"), "user-42"},
      {"ideographic space trimmed", std::string("\xE3\x80\x80id\xE3\x80\x80"), "id"},
      {"100 Chinese characters", hundred_chinese, eighty_chinese},
      {"only spaces", std::string("   "), "anonymous"},
      {"only control characters", std::string("\x01\x7F\xC2\x85"), "anonymous"},
      {"no id", std::nullopt, "anonymous"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier label shows that an unusable id resets to anonymous and does not leave the old
    // one in place.
    set_log_user_id(std::string("previous"));
    set_log_user_id(c.id);
    EXPECT_EQ(current_log_user_id(), c.expected);
  }
}

}  // namespace
