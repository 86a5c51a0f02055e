/*
 * Checks the usage totals computed from saved history and the JSON text they are written as.
 * Records go in through the fixture's save, then a reader is opened on the same path and
 * compute_history_usage runs against a fixed current time, so the results do not drift with the
 * calendar. The test of the speed format needs no store and fills the struct directly.
 */
#include <gtest/gtest.h>

#include <utility>

#include <limits>

#include <cstdlib>

#include "history_fixture.h"
#include "history_store/history_queries.h"

namespace velmora::history_store::testing {
namespace {

class HistoryUsage : public HistoryFixture {
 protected:
  void SetUp() override {
    HistoryFixture::SetUp();
    // The 1 overwrites a TZ that is already set, and tzset makes the C library take it up. Day
    // keys are compared as literal dates: in a UTC+14 zone 2025-03-07T11:00:00Z would already be
    // the 8th.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void add(std::string id, std::string created_at, std::string mode, std::uint32_t characters,
           std::optional<std::uint64_t> duration_ms, std::string account = "a") {
    auto item = make_item(std::move(id), std::move(created_at), "s", "r", std::move(mode));
    // Set after make_item, so the sums in a test do not depend on the fixed texts "s" and "r".
    item.character_count = characters;
    item.duration_ms = duration_ms;
    save(account, item);
  }
  LocalHistoryUsage usage(std::string_view mode) {
    // Called for its effect: the empty-account test saves nothing first, and the reader opens a
    // database by path.
    database();
    auto r = open_history_reader(path());
    EXPECT_TRUE(r.has_value());
    auto computed = compute_history_usage(r.value(), "a", mode, history_sort_time_us("2025-03-10T12:00:00Z"));
    EXPECT_TRUE(computed.has_value()) << computed.error().message;
    return computed.has_value() ? computed.value() : LocalHistoryUsage{};
  }
};

TEST_F(HistoryUsage, EmptyAccount_IsAllZero) {
  EXPECT_EQ(usage("all"), LocalHistoryUsage{});
  EXPECT_EQ(write_local_history_usage_json(LocalHistoryUsage{}),
            "{\"durationMs\":0,\"recordCount\":0,\"totalCharacters\":0,\"wordsPerMinute\":0.0,"
            "\"wordsPerMinuteSampleCount\":0,\"timedCharacters\":0,\"dictateCharacters\":0,"
            "\"translateCharacters\":0,\"charactersByDay\":{}}");
}

TEST(HistoryUsageJson, WordsPerMinute_IsTheShortestRoundTripNumberWithAFraction) {
  const std::pair<double, const char*> cases[] = {
      {86, "86.0"},     {240, "240.0"},   {340, "340.0"},       {96.5, "96.5"},          {1.0 / 3, "0.3333333333333333"},
      {1e15, "1000000000000000.0"},       {1e16, "1e16"},       {1.5e-7, "1.5e-7"},      {0.00001, "0.00001"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) {
    LocalHistoryUsage usage;
    usage.words_per_minute = value;
    // The comma after the number makes the match exact; without it "86.0" would also be found in
    // "86.05".
    EXPECT_NE(write_local_history_usage_json(usage).find(std::string("\"wordsPerMinute\":") + text + ","),
              std::string::npos)
        << write_local_history_usage_json(usage);
  }
}

TEST_F(HistoryUsage, ModeFilter_Split_SpeedAndDays) {
  add("d", "2025-03-07T10:00:00Z", "dictate", 10, 7000);
  add("q", "2025-03-07T11:00:00Z", "quick", 5, std::nullopt);
  add("t", "2025-03-08T10:00:00Z", "translate", 20, 60000);
  add("o", "2025-03-09T10:00:00Z", "ask", 3, 0);
  add("z", "2025-03-09T11:00:00Z", "dictate", 0, 1000);
  add("ancient", "2020-01-01T00:00:00Z", "dictate", 100, std::nullopt);
  add("foreign", "2025-03-07T10:00:00Z", "dictate", 1000, 1000, "b");

  // "quick" counts as dictation, so d, q, z and ancient match: 10 + 5 + 0 + 100 = 115 characters.
  // Only d and z carry a duration, hence 7000 + 1000 ms and two samples.
  LocalHistoryUsage dictate = usage("dictate");
  EXPECT_EQ(dictate.record_count, 4);
  EXPECT_EQ(dictate.total_characters, 115);
  EXPECT_EQ(dictate.duration_ms, 8000);
  EXPECT_EQ(dictate.timed_characters, 10);
  EXPECT_EQ(dictate.words_per_minute_sample_count, 2);
  EXPECT_EQ(dictate.words_per_minute, 75.0);  // 10 characters over 8 s
  EXPECT_EQ(dictate.dictate_characters, 115);
  EXPECT_EQ(dictate.translate_characters, 20);
  // z has no characters and adds no entry for the 9th; ancient is in the total but too old for the
  // day map.
  EXPECT_EQ(dictate.characters_by_day, (std::map<std::string, std::int64_t>{{"2025-03-07", 15}}));

  LocalHistoryUsage all = usage("all");
  EXPECT_EQ(all.record_count, 6);
  EXPECT_EQ(all.characters_by_day,
            (std::map<std::string, std::int64_t>{{"2025-03-07", 15}, {"2025-03-08", 20}, {"2025-03-09", 3}}));
  LocalHistoryUsage none = usage("nothing");
  EXPECT_EQ(none.record_count, 0);
  EXPECT_TRUE(none.characters_by_day.empty());
  // The dictate and translate split ignores the mode filter, so it stays filled when no record
  // matches.
  EXPECT_EQ(none.dictate_characters, 115);
}

TEST_F(HistoryUsage, SpeedRoundsHalfAwayFromZero_AndIsWrittenWithAFraction) {
  // 10 characters in 7 s is 10 * 60 / 7 per minute, which is not whole and so shows the rounding.
  add("d", "2025-03-07T10:00:00Z", "dictate", 10, 7000);
  LocalHistoryUsage got = usage("dictate");
  EXPECT_EQ(got.words_per_minute, 86.0);  // 85.71...
  EXPECT_NE(write_local_history_usage_json(got).find("\"wordsPerMinute\":86.0,"), std::string::npos);
}

}  // namespace
}  // namespace velmora::history_store::testing
