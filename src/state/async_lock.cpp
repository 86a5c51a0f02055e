/*
 * Passes one permit between callbacks: acquire grants or queues, and a released permit goes to the
 * oldest waiter through hand_on. mutex_ guards only the flag and the queue.
 */
#include "state/async_lock.h"

#include <utility>

namespace velmora::state {

AsyncLock::Permit& AsyncLock::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = other.lock_;
    other.lock_ = nullptr;
  }
  return *this;
}

void AsyncLock::Permit::release() {
  if (lock_ == nullptr) return;
  AsyncLock* lock = lock_;
  // Cleared first, so this permit cannot hand the lock on twice.
  lock_ = nullptr;
  lock->hand_on();
}

void AsyncLock::acquire(std::function<void(Permit)> granted) {
  {
    std::lock_guard lock(mutex_);
    if (held_) {
      waiters_.push_back(std::move(granted));
      return;
    }
    held_ = true;
  }
  // Called outside mutex_: dropping the permit inside the callback takes that mutex again.
  granted(Permit(this));
}

std::optional<AsyncLock::Permit> AsyncLock::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return Permit(this);
}

bool AsyncLock::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void AsyncLock::hand_on() {
  std::function<void(Permit)> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // The permit passes straight to the next waiter: nobody can slip in
    // between and the queue order holds.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // held_ stays true throughout the handover.
  next(Permit(this));
}

}  // namespace velmora::state
