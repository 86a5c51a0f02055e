#pragma once

// A one-permit lock for asynchronous tasks: the holder keeps it across waits
// (it holds a permit, not a thread), and a task that wants it is called back
// when it is its turn instead of blocking a runtime thread.
//
// Contract:
// - acquire() calls `granted` at once, on the calling thread, when the lock
//   is free; otherwise it queues the request and returns. Waiters are served
//   in the order they asked.
// - When a permit is released (destroyed), the next waiter's `granted` runs on
//   the releasing thread; a waiter with long work posts it to the runtime.
// - The lock must outlive its permits and waiters.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace velmora::state {

class AsyncLock {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

   private:
    friend class AsyncLock;
    explicit Permit(AsyncLock* lock) : lock_(lock) {}
    void release();
    AsyncLock* lock_;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  void acquire(std::function<void(Permit)> granted);
  std::optional<Permit> try_acquire();
  bool held() const;

 private:
  void hand_on();

  mutable std::mutex mutex_;
  bool held_ = false;
  std::deque<std::function<void(Permit)>> waiters_;
};

}  // namespace velmora::state
