// Account work waits on its network lane for seconds; the runtime's stop must
// end every such wait at once, so that it finds the lane's threads free and
// joins them: the flows' pause, their wait for a sign-in report, their wait
// for an attempt (and the attempt's own thread), the restore lock, and the
// cookie bridge's waits on a main thread that no longer runs.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "account/session_flows.h"
#include "core/runtime.h"
#include "tests/account/service_fixture.h"

namespace velmora::account::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far beyond the stop's bound: a wait that ends at all ends through the stop.
constexpr auto kLong = 60s;
constexpr auto kStopBound = 20s;

struct Outcome {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  std::optional<std::string> text;
  // A stop that came before the attempt began leaves it unstarted: then
  // there is no thread of it to end.
  bool attempt_started = false;
  bool attempt_ended = false;

  void set(std::string value) {
    std::lock_guard lock(mutex);
    text = std::move(value);
    changed.notify_all();
  }
  template <class Ready>
  bool wait(Ready ready) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, ready);
  }
};

std::shared_ptr<SessionFlows> steady_flows(ServiceWorld& world) {
  SessionFlowSeams seams;
  seams.spawn = [](std::function<void()>) {};
  seams.now_rfc3339 = [] { return std::string("2026-12-16T10:00:00Z"); };
  return std::make_shared<SessionFlows>(world.app_state(), *world.account, std::move(seams));
}

std::string text_of(const Result<std::optional<std::string>>& read) {
  return read.has_value() ? "read" : read.error().message;
}

TEST(AccountWaitsAtTheRuntimeStop, EndAtOnce_SoThatTheStopJoinsTheLanesThreads) {
  struct Case {
    const char* name;
    std::function<std::string(ServiceWorld&, Outcome&)> wait;
    std::string expected;
  };
  const Case cases[] = {
      {"the flows' pause",
       [](ServiceWorld&, Outcome&) {
         SteadyFlowClock().sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(kLong));
         return std::string("paused");
       },
       "paused"},
      {"the wait for a sign-in report",
       [](ServiceWorld&, Outcome&) {
         OnePermitSignal report;
         return std::string(SteadyFlowClock().wait_for_signal(report, Clock::now() + kLong) ? "woken" : "no report");
       },
       "no report"},
      {"the wait for an attempt, whose own thread ends with it",
       [](ServiceWorld&, Outcome& outcome) {
         // Cut, or answered by the attempt the stop ended first: either way it ends.
         (void)SteadyFlowClock().run_until(
             [&outcome]() -> Result<records::LoginState> {
               {
                 std::lock_guard noted(outcome.mutex);
                 outcome.attempt_started = true;
               }
               std::mutex mutex;
               std::condition_variable_any never;
               std::unique_lock lock(mutex);
               never.wait_for(lock, core::current_stop_token(), kLong, [] { return false; });
               std::lock_guard noted(outcome.mutex);
               outcome.attempt_ended = true;
               outcome.changed.notify_all();
               return make_error(ErrorCode::unavailable, "attempt ended");
             },
             Clock::now() + kLong);
         return std::string("ended");
       },
       "ended"},
      {"the restore lock, held elsewhere",
       [](ServiceWorld& world, Outcome&) {
         auto refreshed = steady_flows(world)->refresh_account_info();
         return refreshed.has_value() ? std::string("refreshed") : refreshed.error().message;
       },
       "登录会话恢复超时，请稍后重试。"},
      {"a cookie read on a main thread that no longer runs",
       [](ServiceWorld& world, Outcome&) {
         std::size_t count = 0;
         return text_of(world.account->cookies->read_login_cookies(world.guard().current_generation(), world.base,
                                                                   Clock::now() + kLong, count));
       },
       std::string(kCookieReadTimeoutText)},
      {"a cookie read behind the operation lock, held elsewhere",
       [](ServiceWorld& world, Outcome&) {
         auto held = world.account->cookies->cookie_operation_lock().try_acquire();
         std::size_t count = 0;
         return text_of(world.account->cookies->read_login_cookies(world.guard().current_generation(), world.base,
                                                                   Clock::now() + kLong, count));
       },
       std::string(kCookieReadTimeoutText)},
      {"a cookie write on a main thread that no longer runs",
       [](ServiceWorld& world, Outcome&) {
         auto written = world.account->cookies->write_login_cookies(world.guard().current_generation(), world.base + "/x",
                                                                    {{"Set-Cookie", "a=1"}}, Clock::now() + kLong);
         return written.has_value() ? std::string("written") : written.error().message;
       },
       std::string(kCookieWriteTimeoutText)},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Shared with the lane's work, which outlives this case if the stop leaves it running.
    auto world = std::make_shared<ServiceWorld>();
    world->core.add_window("main");
    auto outcome = std::make_shared<Outcome>();
    // Held by the test, as by a restore that has not ended.
    auto restore_permit = world->app_state().shared_async_lock()->try_acquire();
    {
      core::Runtime runtime({2, 1, 1});
      runtime.spawn_network(core::NetworkLane::session, [world, outcome, wait = row.wait] {
        {
          std::lock_guard lock(outcome->mutex);
          outcome->started = true;
          outcome->changed.notify_all();
        }
        outcome->set(wait(*world, *outcome));
      });
      ASSERT_TRUE(outcome->wait([&] { return outcome->started; }));
      // Far below the waits' own 60 s, and as long as a busy machine may take
      // to run the lane's thread to its end once the stop has ended its wait.
      runtime.stop(kStopBound);
      std::lock_guard lock(outcome->mutex);
      EXPECT_TRUE(outcome->text.has_value()) << "the wait outlasted the stop";
      if (outcome->text.has_value()) {
        EXPECT_EQ(*outcome->text, row.expected);
      }
    }
    if (std::string(row.name).find("attempt") != std::string::npos) {
      EXPECT_TRUE(outcome->wait([&] { return !outcome->attempt_started || outcome->attempt_ended; }))
          << "the attempt's thread kept waiting";
    }
  }
}

}  // namespace
}  // namespace velmora::account::testing
