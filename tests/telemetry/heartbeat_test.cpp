/*
 * Checks a background task that reports at most one successful heartbeat per Beijing calendar day
 * and stores the reported day under the "production" key. The fixture swaps the clock, the send
 * and the timer for seams, so a test sets the time or a failure and then runs one cycle to its
 * end. What a cycle did is read back from the recorded sends, the store and the captured log. Two
 * tests put the real report function behind the send seam, and one starts the repeating task
 * itself.
 */
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include <nlohmann/json.hpp>

#include "crash_reporting/error_reporting.h"
#include "crash_reporting/native_crash.h"
#include "sentry_daily_alive/daily_heartbeat.h"
#include "telemetry_fixture.h"

namespace velmora::telemetry_test {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using sentry_daily_alive::HeartbeatSeams;

// The result is in UTC, so the Beijing wall clock is eight hours ahead of the hour given here.
system_clock::time_point at(int y, unsigned m, unsigned d, int hour, int minute = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours(hour) + minutes(minute);
}

// Midnight in Beijing is 16:00 UTC: 15:59 UTC on 1 March is still 23:59 there, while one minute
// later is already 2 March. The other rows carry the same shift over a year's end and into the
// early morning, where 23:00 UTC is 07:00 the next day.
TEST(BeijingDay, ChangesAtSixteenHundredUtc) {
  EXPECT_EQ(sentry_daily_alive::beijing_day_text(at(2026, 3, 1, 15, 59)), "2026-03-01");
  EXPECT_EQ(sentry_daily_alive::beijing_day_text(at(2026, 3, 1, 16, 0)), "2026-03-02");
  EXPECT_EQ(sentry_daily_alive::beijing_day_text(at(2025, 12, 31, 16, 0)), "2026-01-01");
  EXPECT_EQ(sentry_daily_alive::beijing_day_text(at(2025, 3, 6, 23, 0)), "2025-03-07");
}

class Heartbeat : public ::testing::Test {
 protected:
  Heartbeat() {
    // Reads the member on each call, so a test moves the clock by assigning to now between cycles.
    seams.now = [this] { return now; };
    seams.send = [this](const std::string& user_id, const std::string& day) {
      // Recorded before the throw, so sent counts attempts, including those that fail or are not
      // flushed.
      sent.push_back(user_id + " " + day);
      if (throws) throw std::runtime_error("boom");
      return flushed;
    };
    // Drops the follow-up, so no further cycle starts by itself.
    seams.after = [](seconds, std::function<void()>) {};
  }

  void cycle() {
    std::promise<void> ended;
    // The end callback marks the cycle as finished, whatever thread it runs on; reading the store
    // or the log before it could see a half-done cycle.
    sentry_daily_alive::run_heartbeat_cycle(t.app(), seams, [&ended] { ended.set_value(); });
    ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  }

  std::map<std::string, std::string> days() {
    std::map<std::string, std::string> copy;
    t.with_store([&copy](store::LocalStore& local) { copy = local.data.sentry_daily_alive_days; });
    return copy;
  }
  void set_day(const std::string& key, const std::string& value) {
    t.with_store([&](store::LocalStore& local) { local.data.sentry_daily_alive_days[key] = value; });
  }
  // The heartbeat carries this uppercase MD5 of the device id as its user, not the id itself.
  std::string user() {
    std::string id;
    t.with_store([&id](store::LocalStore& local) { id = local.data.device_id; });
    return crash_reporting::md5_hex_upper(id);
  }

  TelemetryApp t;
  core_test::LogCapture log;
  HeartbeatSeams seams;
  system_clock::time_point now = at(2026, 3, 1, 12);
  std::vector<std::string> sent;
  bool flushed = true;
  bool throws = false;
};

TEST_F(Heartbeat, TheServiceSeesOneTransactionPerBeijingDay) {
  test_support::LocalHttpServer collector;
  collector.post("/api/4/envelope/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("{}", "application/json");
  });
  std::ostringstream diagnostics;
  // The guard stays in scope for all four cycles because the real report function needs a live
  // client. The path part "/4" of the address is the project, which is why the collector listens
  // on /api/4/envelope/.
  auto guard = crash_reporting::init_error_reporting(
      "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(collector.port()) + "/4", diagnostics);
  ASSERT_TRUE(guard.has_value()) << diagnostics.str();
  seams.send = [](const std::string& user_id, const std::string& day) {
    return crash_reporting::report_daily_alive(user_id, day);
  };
  // The first two times fall on 1 March in Beijing and the last two on 2 March, so the second and
  // fourth cycles must stay silent and two requests remain.
  for (auto time : {at(2026, 3, 1, 15, 0), at(2026, 3, 1, 15, 59), at(2026, 3, 1, 16, 0), at(2026, 3, 1, 16, 30)}) {
    now = time;
    cycle();
  }
  const auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> alive_days;
  for (const auto& request : requests) {
    // An envelope is split by line breaks: its own header, then the item's header, then the item's
    // JSON, the only part checked here.
    std::istringstream lines(request.body);
    std::string header, item_header, item;
    std::getline(lines, header);
    std::getline(lines, item_header);
    std::getline(lines, item);
    const auto transaction = nlohmann::json::parse(item);
    EXPECT_EQ(transaction["transaction"], "app.daily_alive");
    EXPECT_EQ(transaction["user"], nlohmann::json({{"id", user()}}));
    alive_days.push_back(transaction["tags"]["alive_day"]);
  }
  EXPECT_EQ(alive_days, (std::vector<std::string>{"2026-03-01", "2026-03-02"}));
  // One entry remains: the second day overwrites the first under the same key.
  EXPECT_EQ(days(), (std::map<std::string, std::string>{{"production", "2026-03-02"}}));
  EXPECT_EQ(log.count("Sentry daily heartbeat sent for Beijing calendar day 2026-03-01"), 1);
  EXPECT_EQ(log.count("Sentry daily heartbeat sent for Beijing calendar day 2026-03-02"), 1);
}

TEST_F(Heartbeat, TheStoredDayDecidesWhetherTodayIsDue) {
  struct Case {
    const char* stored;
    bool sends;
  };
  // Today is 2026-03-01. The outcomes fit a plain text comparison that sends only when the stored
  // text sorts before today: "2026-3-1" sorts after it because '3' is greater than '0', and
  // "01.03.2026" sorts before it because '0' is less than '2'. A stored day in the future also
  // suppresses the send.
  const Case cases[] = {{"2026-03-01", false}, {"2026-02-28", true}, {"2026-03-02", false},
                        {"2026-3-1", false}, {"01.03.2026", true}, {"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    set_day("production", c.stored);
    set_day("development", "keep");
    sent.clear();
    cycle();
    EXPECT_EQ(sent.size(), c.sends ? 1u : 0u);
    if (c.sends) {
      EXPECT_EQ(sent[0], user() + " 2026-03-01");
    }
    const auto after = days();
    EXPECT_EQ(after.at("production"), c.sends ? "2026-03-01" : c.stored);
    EXPECT_EQ(after.at("development"), "keep");
  }
}

TEST_F(Heartbeat, AnUnflushedOrFailedSendIsRetriedByTheNextCycle) {
  flushed = false;
  cycle();
  EXPECT_TRUE(log.has("Sentry daily heartbeat was not flushed; it will retry later"));
  EXPECT_TRUE(days().empty());
  flushed = true;
  throws = true;
  cycle();
  EXPECT_TRUE(log.has("Sentry daily heartbeat task failed: boom"));
  EXPECT_TRUE(days().empty());
  throws = false;
  cycle();
  // Three attempts for one day: the unflushed one, the one that threw and the one that succeeded.
  // Only the last stores the day, since storing it earlier would suppress the retries.
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(days().at("production"), "2026-03-01");
}

TEST_F(Heartbeat, WithoutACrashReportingClientNothingIsRecorded) {
  seams.send = [](const std::string& user_id, const std::string& day) {
    return crash_reporting::report_daily_alive(user_id, day);
  };
  // No client was initialised, so both cycles end as not flushed; the second one tries again
  // because the first left no day behind.
  cycle();
  cycle();
  EXPECT_EQ(log.count("Sentry daily heartbeat was not flushed; it will retry later"), 2);
  EXPECT_TRUE(days().empty());
}

TEST_F(Heartbeat, StoreFailuresAreLoggedAndTheDayIsKeptInMemory) {
  *t.saves_fail = true;
  cycle();
  EXPECT_TRUE(log.has("failed to persist Sentry daily heartbeat date: "));
  EXPECT_EQ(days().at("production"), "2026-03-01");
  cycle();
  EXPECT_EQ(sent.size(), 1u);

  // Moving to the next day makes a heartbeat due again; on the same day the remembered date would
  // suppress the send and hide the effect of the blank device id.
  now = at(2026, 3, 2, 12);
  t.with_store([](store::LocalStore& local) { local.data.device_id = " "; });
  cycle();
  EXPECT_TRUE(log.has("failed to read device id for Sentry daily heartbeat: "));
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(Heartbeat, TheTaskWaitsAnHourAfterEachCycle) {
  std::mutex mutex;
  std::vector<seconds> delays;
  std::function<void()> next;
  seams.after = [&](seconds delay, std::function<void()> then) {
    std::lock_guard lock(mutex);
    delays.push_back(delay);
    next = std::move(then);
  };
  sentry_daily_alive::start_sentry_daily_heartbeat(t.app(), seams);
  auto waiting = [&](std::size_t count) {
    return core_test::wait_until([&] {
      std::lock_guard lock(mutex);
      return delays.size() == count;
    });
  };
  // The first delay is requested only after the first cycle, so once it is seen the clock can be
  // moved without disturbing that cycle.
  ASSERT_TRUE(waiting(1));
  now = at(2026, 3, 2, 12);
  std::function<void()> run;
  {
    // Copied under the lock but run outside it, because the cycle ends by calling the after seam,
    // which takes the same mutex.
    std::lock_guard lock(mutex);
    run = next;
  }
  run();
  ASSERT_TRUE(waiting(2));
  EXPECT_EQ(delays, (std::vector<seconds>{3600s, 3600s}));
  EXPECT_EQ(sent, (std::vector<std::string>{user() + " 2026-03-01", user() + " 2026-03-02"}));
}

}  // namespace
}  // namespace velmora::telemetry_test
