// The task runtime: the serial thread runs work handed to it from many
// threads at once one piece after another, in the order it was handed over,
// always on the same thread; work stuck on one network lane holds up nothing
// outside that lane; the stop ends the waits that watch it and joins their
// threads, and its answer says whether every thread could be joined; the
// workers follow the cores the process may use.

#include "core/runtime.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

namespace velmora::core {
namespace {

TEST(RuntimeSerialWork, RunsOneAfterAnotherInOrderOnOneThread) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0};
  int most_at_once = 0;
  std::atomic<int> handed{0};
  constexpr int kPieces = 200;
  // Declared after all that its tasks touch, so destroyed first: the last piece may still be
  // signalling `changed` when the wait below sees its result, and the runtime joins it first.
  Runtime runtime({2, 4});

  // Handed over from the blocking pool's threads too, while earlier pieces run.
  for (int piece = 0; piece < kPieces; ++piece) {
    runtime.spawn_serial([&, piece] {
      const int now = ++running;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      {
        std::lock_guard lock(mutex);
        most_at_once = std::max(most_at_once, now);
        order.push_back(piece);
        threads.insert(std::this_thread::get_id());
      }
      --running;
      changed.notify_all();
    });
  }
  for (int pool = 0; pool < 4; ++pool) {
    runtime.spawn_blocking([&] {
      for (int piece = 0; piece < 25; ++piece) {
        runtime.spawn_serial([&] {
          {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
            ++handed;
          }
          changed.notify_all();
        });
      }
    });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30),
                               [&] { return static_cast<int>(order.size()) == kPieces && handed == 100; }));
  std::vector<int> expected(kPieces);
  for (int piece = 0; piece < kPieces; ++piece) expected[piece] = piece;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(most_at_once, 1);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

constexpr NetworkLane kLanes[] = {NetworkLane::speech,   NetworkLane::session, NetworkLane::account,
                                  NetworkLane::services, NetworkLane::updates, NetworkLane::reporting};

// Named places of the runtime where work can be handed, each recording that its work ran.
struct Places {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> ran;

  std::function<void()> note(std::string place) {
    return [this, place = std::move(place)] {
      std::lock_guard lock(mutex);
      ran.insert(place);
      changed.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return ran.size() >= count; });
  }
};

// Work that holds its thread until the test lets it go.
struct Hold : std::enable_shared_from_this<Hold> {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int started = 0;
  int finished = 0;

  std::function<void()> piece() {
    return [self = shared_from_this()] {
      std::unique_lock lock(self->mutex);
      ++self->started;
      self->changed.notify_all();
      self->changed.wait(lock, [&] { return self->released; });
      ++self->finished;
      self->changed.notify_all();
    };
  }
  bool wait_started(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return started >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST(RuntimeNetworkLanes, WorkStuckOnOneLaneHoldsUpNoOtherPlace_TimersTheExitsPoolsAndOtherLanesRunOn) {
  for (const NetworkLane stuck : kLanes) {
    SCOPED_TRACE(static_cast<int>(stuck));
    Places places;
    // Two threads everywhere, as on a two-core machine.
    Runtime runtime({2, 2, 2});
    auto hold = std::make_shared<Hold>();
    // Let go before the runtime stops, also when an assertion ends the case early.
    const std::shared_ptr<void> let_go(nullptr, [hold](void*) { hold->release(); });
    // More than the lane's threads: one piece waits in the lane behind the others.
    for (int piece = 0; piece < 3; ++piece) runtime.spawn_network(stuck, hold->piece());
    ASSERT_TRUE(hold->wait_started(2));

    std::size_t expected = 0;
    runtime.spawn(places.note("task"));
    runtime.spawn_blocking(places.note("blocking"));
    runtime.spawn_serial(places.note("serial"));
    asio::steady_timer timer(runtime.io(), std::chrono::milliseconds(1));
    timer.async_wait([note = places.note("timer")](const std::error_code&) { note(); });
    expected += 4;
    for (const NetworkLane other : kLanes) {
      if (other == stuck) continue;
      runtime.spawn_network(other, places.note("lane " + std::to_string(static_cast<int>(other))));
      ++expected;
    }
    EXPECT_TRUE(places.wait_for(expected));
    {
      std::lock_guard lock(hold->mutex);
      EXPECT_EQ(hold->started, 2) << "the lane ran more at once than it has threads";
      EXPECT_EQ(hold->finished, 0);
    }
    hold->release();
    EXPECT_TRUE(hold->wait_started(3)) << "the piece that waited in the lane never ran";
  }
}

TEST(RuntimeStop, EndsTheWaitsThatWatchItsStopAndJoinsTheirThreads_StartingNothingQueued) {
  EXPECT_FALSE(current_stop_token().stop_possible()) << "a thread of no runtime has a stop to watch";
  struct Waits {
    std::mutex mutex;
    std::condition_variable_any changed;
    int started = 0;
    int ended = 0;
    int stoppable = 0;
  };
  auto waits = std::make_shared<Waits>();
  // A wait with no limit of its own, like a request to a peer that never answers.
  auto wait_for_the_stop = [waits] {
    std::unique_lock lock(waits->mutex);
    const std::stop_token stop = current_stop_token();
    if (stop.stop_possible()) ++waits->stoppable;
    ++waits->started;
    waits->changed.notify_all();
    waits->changed.wait(lock, stop, [] { return false; });
    ++waits->ended;
  };
  // Queued behind each wait: a task begun once the event loop has ended could
  // wait for it for ever, so nothing queued may start after the stop began.
  auto started_late = std::make_shared<std::atomic<int>>(0);
  auto queued = [started_late] { ++*started_late; };
  int count = 0;
  {
    // One thread on each lane and in the blocking pool.
    Runtime runtime({2, 1, 1});
    for (const NetworkLane lane : kLanes) {
      runtime.spawn_network(lane, wait_for_the_stop);
      runtime.spawn_network(lane, queued);
      ++count;
    }
    runtime.spawn_blocking(wait_for_the_stop);
    runtime.spawn_blocking(queued);
    ++count;
    {
      std::unique_lock lock(waits->mutex);
      ASSERT_TRUE(waits->changed.wait_for(lock, std::chrono::seconds(30), [&] { return waits->started == count; }));
    }
    runtime.stop();
    // Joined, not left behind: every wait has ended by the time stop() returns.
    std::lock_guard lock(waits->mutex);
    EXPECT_EQ(waits->ended, count);
    EXPECT_EQ(waits->stoppable, count);
    EXPECT_EQ(started_late->load(), 0);
  }
}

TEST(RuntimeStop, HandsItsStopToAThreadOfTheCallersOwn) {
  std::stop_source stopping;
  std::stop_token seen;
  std::thread own([&, token = stopping.get_token()] {
    ScopedStopToken scope(token);
    seen = current_stop_token();
  });
  own.join();
  stopping.request_stop();
  EXPECT_TRUE(seen.stop_requested());
  EXPECT_FALSE(current_stop_token().stop_possible());
}

// Restores the calling thread's cores when it goes.
class PinnedCores {
 public:
  explicit PinnedCores(std::size_t count) {
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t wanted;
    CPU_ZERO(&wanted);
    std::size_t taken = 0;
    for (int core = 0; core < CPU_SETSIZE && taken < count; ++core) {
      if (!CPU_ISSET(core, &saved_)) continue;
      CPU_SET(core, &wanted);
      ++taken;
    }
    ok_ = taken == count && ::sched_setaffinity(0, sizeof wanted, &wanted) == 0;
  }
  ~PinnedCores() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

TEST(RuntimeWorkers, OnePerCoreTheProcessMayUse_AtLeastTwoAtMostEight) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const std::size_t usable = static_cast<std::size_t>(CPU_COUNT(&all));
  struct Case {
    std::size_t cores;
    std::size_t workers;
  };
  for (const Case& row : {Case{1, 2}, Case{2, 2}, Case{3, 3}, Case{usable, std::clamp<std::size_t>(usable, 2, 8)}}) {
    SCOPED_TRACE(row.cores);
    if (row.cores > usable) continue;
    PinnedCores pinned(row.cores);
    ASSERT_TRUE(pinned.ok());
    Runtime runtime;
    EXPECT_EQ(runtime.worker_threads(), row.workers);
  }
  Runtime asked({5, 1});
  EXPECT_EQ(asked.worker_threads(), 5u);
}

TEST(RuntimeStop, AsksRunningWorkToEnd_AndAnswersWhetherEveryThreadWasJoined) {
  struct Case {
    const char* name;
    bool heeds_the_stop;  // else it runs on until the test lets it go
    bool joined;
    // Waited out in full only by a task that ignores the stop; one that
    // heeds it has as long as a busy machine may take to run it to its end.
    std::chrono::milliseconds grace;
  };
  for (const Case c : {Case{"heeds the stop", true, true, std::chrono::seconds(30)},
                       Case{"ignores it", false, false, std::chrono::milliseconds(300)}}) {
    SCOPED_TRACE(c.name);
    Runtime runtime({2, 2});
    std::mutex mutex;
    std::condition_variable_any changed;
    bool running = false;
    bool let_go = false;
    bool finished = false;
    const std::stop_token stopping = runtime.stop_token();
    runtime.spawn_blocking([&, heeds = c.heeds_the_stop] {
      std::unique_lock lock(mutex);
      running = true;
      changed.notify_all();
      if (heeds) {
        changed.wait(lock, stopping, [] { return false; });
      } else {
        changed.wait(lock, [&] { return let_go; });
      }
      // Under the lock: its release is the task's last touch of this test's objects.
      finished = true;
      changed.notify_all();
    });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return running; }));
    }
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(runtime.stop(c.grace), c.joined);
    EXPECT_TRUE(stopping.stop_requested());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, c.grace + std::chrono::seconds(5));
    EXPECT_EQ(runtime.stop(), c.joined) << "a second stop answers the first one's outcome";
    // The task left running returns into its pool, which stays alive for it.
    std::unique_lock lock(mutex);
    let_go = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return finished; }));
  }
}

}  // namespace
}  // namespace velmora::core
