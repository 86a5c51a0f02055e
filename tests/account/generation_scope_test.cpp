// The task-scoped generation: the slot a scope fills on whichever thread runs
// the next step of its work, nested scopes, and the deadline-bounded form.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "account/generation_scope.h"
#include "account/session_guard.h"

namespace velmora::account {
namespace {

using namespace std::chrono_literals;

TEST(GenerationScope, OutsideAScopeReadsTheCurrentGeneration_InsideItsOwn) {
  SessionGuard guard;
  for (int i = 0; i < 5; ++i) guard.advance_login_generation();
  EXPECT_EQ(read_task_scoped_value(guard), 5u);
  {
    GenerationScope scope(4);
    guard.advance_login_generation();
    EXPECT_EQ(read_task_scoped_value(guard), 4u);
    {
      GenerationScope inner(7);
      EXPECT_EQ(read_task_scoped_value(guard), 7u);
    }
    EXPECT_EQ(read_task_scoped_value(guard), 4u);
  }
  EXPECT_EQ(read_task_scoped_value(guard), 6u);
  EXPECT_FALSE(account_request_tls_slot().has_value());
}

// Hops between pool threads (wherever the pool resumes it), reading the slot
// after every hop.
asio::awaitable<bool> hop_and_read(std::uint64_t want, int hops, std::set<std::thread::id>& threads,
                                   std::mutex& mutex) {
  bool all = true;
  for (int i = 0; i < hops; ++i) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    all = all && account_request_tls_slot() == want;
  }
  co_return all;
}

asio::awaitable<bool> nested(std::uint64_t outer, std::uint64_t inner, std::set<std::thread::id>& threads,
                             std::mutex& mutex) {
  bool ok = co_await hop_and_read(outer, 5, threads, mutex);
  ok = ok && co_await run_in_scope(inner, hop_and_read(inner, 5, threads, mutex));
  ok = ok && co_await hop_and_read(outer, 5, threads, mutex);
  co_return ok;
}

TEST(GenerationScope, CoroutinesHoppingPoolThreadsInNestedScopesReadTheirOwnGeneration) {
  asio::thread_pool pool(4);
  std::set<std::thread::id> threads;
  std::mutex mutex;
  std::vector<std::future<bool>> outcomes;
  // Many coroutines with different generations share the same threads, so a
  // slot left behind by one would be read by another.
  for (std::uint64_t n = 0; n < 40; ++n) {
    outcomes.push_back(asio::co_spawn(pool, run_in_scope(100 + n, nested(100 + n, 1000 + n, threads, mutex)),
                                      asio::use_future));
  }
  for (auto& outcome : outcomes) EXPECT_TRUE(outcome.get());
  pool.join();
}

struct DropFlag {
  std::atomic<bool>* dropped;
  ~DropFlag() { dropped->store(true); }
};

TEST(GenerationScope, TheDeadlineDropsAPendingOperation_AFinishedOneGivesItsResultEvenAnError) {
  asio::thread_pool pool(2);
  std::atomic<bool> dropped{false};
  auto slow = [&dropped]() -> asio::awaitable<Result<int>> {
    DropFlag flag{&dropped};
    asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 1;
  };
  auto failing = []() -> asio::awaitable<Result<int>> {
    co_return make_error(ErrorCode::io_failed, "[account_http_failed] x");
  };
  auto scoped_read = []() -> asio::awaitable<Result<int>> {
    co_return static_cast<int>(account_request_tls_slot().value_or(0));
  };
  const auto now = std::chrono::steady_clock::now();
  auto timed_out =
      asio::co_spawn(pool, run_in_generation_scope(3, slow(), now + 50ms), asio::use_future).get();
  EXPECT_FALSE(timed_out.has_value());
  EXPECT_TRUE(dropped.load());
  auto error = asio::co_spawn(pool, run_in_generation_scope(3, failing(), now + 5s), asio::use_future).get();
  ASSERT_TRUE(error.has_value());
  ASSERT_FALSE(error->has_value());
  EXPECT_EQ(error->error().message, "[account_http_failed] x");
  auto read = asio::co_spawn(pool, run_in_generation_scope(9, scoped_read(), now + 5s), asio::use_future).get();
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(read->value(), 9);
  pool.join();
}

}  // namespace
}  // namespace velmora::account
