/*
 * Exercises a lock whose waiters are callbacks instead of blocked threads. A callback receives a
 * movable permit, and the lock stays held for as long as some object keeps that permit; destroying
 * it passes the lock to the callback that has waited longest.
 */
#include <gtest/gtest.h>

#include <vector>

#include "state/async_lock.h"

namespace {

using velmora::state::AsyncLock;

TEST(AsyncLock, GrantsAtOnceWhenFree_AndHandsThePermitOnInTheOrderAsked) {
  AsyncLock lock;
  std::vector<std::string> order;
  std::optional<AsyncLock::Permit> first;
  lock.acquire([&](AsyncLock::Permit permit) {
    order.push_back("first");
    first.emplace(std::move(permit));
  });
  ASSERT_EQ(order, std::vector<std::string>{"first"});
  EXPECT_FALSE(lock.try_acquire().has_value());

  std::optional<AsyncLock::Permit> second;
  lock.acquire([&](AsyncLock::Permit permit) {
    order.push_back("second");
    second.emplace(std::move(permit));
  });
  lock.acquire([&](AsyncLock::Permit) { order.push_back("third"); });
  EXPECT_EQ(order.size(), 1u);  // both wait

  // Dropping the permit runs the next waiting callback inside reset() itself, so the new order can
  // be checked on the following line without another thread or an event loop.
  first.reset();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(lock.held());
  // The third's permit goes when its callback returns: the lock is free after.
  second.reset();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(lock.try_acquire().has_value());
}

TEST(AsyncLock, KeepsThePermitAcrossAMove_AndReleasesItOnce) {
  AsyncLock lock;
  auto permit = lock.try_acquire();
  ASSERT_TRUE(permit.has_value());
  AsyncLock::Permit moved = std::move(*permit);
  permit.reset();  // the moved-from permit holds nothing
  EXPECT_TRUE(lock.held());
  { AsyncLock::Permit gone = std::move(moved); }
  EXPECT_FALSE(lock.held());
}

}  // namespace
