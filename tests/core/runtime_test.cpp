// The task runtime's serial thread: work handed to it from many threads at
// once runs one piece after another, in the order it was handed over, always
// on the same thread.

#include "core/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace velmora::lib {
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

}  // namespace
}  // namespace velmora::lib
