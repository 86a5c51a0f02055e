#pragma once

// A shell that hands every call to a headless shell and, while probing,
// first checks that another thread can take the dictation session lock: a
// call made with the lock held is recorded as a violation (the probe gives
// up after a bound instead of deadlocking).

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/forwarding_shell.h"

namespace velmora::commands::testing {

class LockProbe {
 public:
  // `try_session` takes and releases the session lock.
  void start(std::function<void()> try_session) {
    std::lock_guard lock(mutex_);
    try_session_ = std::move(try_session);
  }
  // Waits for the attempts that timed out: each ends once its caller let
  // the lock go, and must not outlive the control it locks.
  void stop() {
    std::vector<std::future<void>> late;
    {
      std::lock_guard lock(mutex_);
      try_session_ = nullptr;
      late.swap(late_);
    }
    for (auto& attempt : late) attempt.wait();
  }
  void check(const std::string& what) {
    std::function<void()> attempt;
    {
      std::lock_guard lock(mutex_);
      attempt = try_session_;
    }
    if (!attempt) return;
    // Detached: when the caller holds the lock, the attempt can finish only
    // after the caller goes on, so nobody may wait for it.
    auto done = std::make_shared<std::promise<void>>();
    auto taken = done->get_future();
    std::thread([attempt, done] {
      attempt();
      done->set_value();
    }).detach();
    // A call under the lock waits all of it out; an attempt that is free
    // gets as long as a busy machine may take to start its thread.
    if (taken.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      std::lock_guard lock(mutex_);
      violations_.push_back(what);
      late_.push_back(std::move(taken));
    }
  }
  std::vector<std::string> violations() {
    std::lock_guard lock(mutex_);
    return violations_;
  }

 private:
  std::mutex mutex_;
  std::function<void()> try_session_;
  std::vector<std::string> violations_;
  std::vector<std::future<void>> late_;
};

class ProbingShell final : public core_test::ForwardingShell {
 public:
  ProbingShell(shell::HeadlessShell& inner, LockProbe& probe) : ForwardingShell(inner), probe_(probe) {}

  // Runs `work` once, at the next call of `what` (before the call), on the
  // caller's thread: another caller's step put between two of a caller's own.
  void once_before(std::string what, std::function<void()> work) {
    once_what_ = std::move(what);
    once_work_ = std::move(work);
  }

 private:
  int before(std::string_view what) override {
    probe_.check(std::string(what));
    if (once_work_ && what == once_what_) std::exchange(once_work_, nullptr)();
    return 0;
  }
  std::string once_what_;
  std::function<void()> once_work_;
  LockProbe& probe_;
};

}  // namespace velmora::commands::testing
