// The task runtime's serial thread: work handed to it from many threads at
// once runs one piece after another, in the order it was handed over, always
// on the same thread. Its stop: what runs is asked to end, and the answer
// says whether every thread could be joined.

#include "core/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

namespace velmora::lib {
namespace {

TEST(RuntimeSerialWork, RunsOneAfterAnotherInOrderOnOneThread) {
  Runtime runtime({2, 4});
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0};
  int most_at_once = 0;
  constexpr int kPieces = 200;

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
  std::atomic<int> handed{0};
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

TEST(RuntimeStop, AsksRunningWorkToEnd_AndAnswersWhetherEveryThreadWasJoined) {
  struct Case {
    const char* name;
    bool heeds_the_stop;  // else it runs on until the test lets it go
    bool joined;
  };
  for (const Case c : {Case{"heeds the stop", true, true}, Case{"ignores it", false, false}}) {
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
    EXPECT_EQ(runtime.stop(std::chrono::milliseconds(300)), c.joined);
    EXPECT_TRUE(stopping.stop_requested());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    EXPECT_EQ(runtime.stop(), c.joined) << "a second stop answers the first one's outcome";
    // The task left running returns into its pool, which stays alive for it.
    std::unique_lock lock(mutex);
    let_go = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return finished; }));
  }
}

}  // namespace
}  // namespace velmora::lib
