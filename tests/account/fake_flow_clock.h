#pragma once

// Virtual time for the session flows: sleeps and waits move the clock at
// once, scheduled actions run when the clock reaches them (a wake-up during
// a wait). Attempts follow the steady clock's rule (FlowClock::run_until):
// once the clock passes an attempt's deadline, its writes are refused and
// its next request is not sent, and an attempt that fails there is cut off
// at its deadline, as a real wait would have ended then. Safe to use from
// the stand-in's handler threads.

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "account/session_flows.h"

namespace velmora::account::testing {

class FakeFlowClock final : public FlowClock {
 public:
  TimePoint now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Moves the clock on (an answer that takes its time).
  void advance(std::chrono::milliseconds duration) { move_to(now() + duration); }
  void at(std::chrono::milliseconds from_start, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    scheduled_.emplace(TimePoint{} + from_start, std::move(action));
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(duration);
    }
    advance(duration);
  }
  bool wait_for_signal(OnePermitSignal& signal, TimePoint deadline) override {
    while (true) {
      if (signal.try_take()) return true;
      std::function<void()> action;
      {
        std::lock_guard lock(mutex_);
        auto next = scheduled_.begin();
        if (next == scheduled_.end() || next->first > deadline) {
          if (now_ < deadline) now_ = deadline;
          return false;
        }
        if (now_ < next->first) now_ = next->first;
        action = std::move(next->second);
        scheduled_.erase(next);
      }
      action();
    }
  }
  std::optional<Result<records::LoginState>> run_until(const Attempt& attempt, TimePoint deadline) override {
    {
      std::lock_guard lock(mutex_);
      attempt_starts_.push_back(now_);
    }
    auto outcome = FlowClock::run_until(attempt, deadline);
    std::lock_guard lock(mutex_);
    if (!outcome && now_ > deadline) now_ = deadline;
    return outcome;
  }

  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // Milliseconds from the start of the clock at which each attempt began.
  std::vector<long> attempt_starts_ms() {
    std::lock_guard lock(mutex_);
    std::vector<long> starts;
    for (auto start : attempt_starts_) {
      starts.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(start - TimePoint{}).count()));
    }
    return starts;
  }

 private:
  void move_to(TimePoint target) {
    while (true) {
      std::function<void()> action;
      {
        std::lock_guard lock(mutex_);
        auto next = scheduled_.begin();
        if (next == scheduled_.end() || next->first > target) {
          if (now_ < target) now_ = target;
          return;
        }
        if (now_ < next->first) now_ = next->first;
        action = std::move(next->second);
        scheduled_.erase(next);
      }
      action();
    }
  }

  bool steady() const override { return false; }

  std::mutex mutex_;
  TimePoint now_{};
  std::multimap<TimePoint, std::function<void()>> scheduled_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::vector<TimePoint> attempt_starts_;
};

}  // namespace velmora::account::testing
