#pragma once

// Runs one UI Automation examination on a detached thread and waits for it
// at most a budget. A provider that hangs keeps its thread; the caller
// answers at once and its busy flag stays set until that thread returns, so
// a hung target costs one thread, not one per request.
//
// Contract: one busy flag per caller (the capability probe worker has one,
// the typing probe its own); the flag is shared with every thread started
// on it, so a thread that outlives its caller's wait still finds it. The
// value crosses threads only through the promise.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace travik {

inline constexpr std::chrono::milliseconds kProbeBudget{1200};

template <typename T>
struct BudgetedOutcome {
  std::optional<T> value;
  // Set only when value is empty: "busy", "timeout", "worker_start_failed"
  // or "unavailable" (the examination threw).
  std::string_view reason;
};

// Starts a detached thread; throws std::system_error when it cannot.
using DetachedStarter = std::function<void(std::function<void()>)>;

inline void start_detached_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

// One long-lived detached thread that runs the examinations of one runner
// owner in turn. Starting a thread costs tens of milliseconds under Wine, more
// than an examination; the busy flag still keeps one examination at a time,
// and a hung provider still holds only this thread.
class ProbeThread {
 public:
  // Throws std::system_error when the thread cannot be started; the next
  // call tries again.
  void start(std::function<void()> body) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->next = std::move(body);
    if (!shared_->running) {
      std::thread([shared = shared_] { shared->serve(); }).detach();
      shared_->running = true;
    }
    lock.unlock();
    shared_->changed.notify_one();
  }
  DetachedStarter starter() {
    return [this](std::function<void()> body) { start(std::move(body)); };
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> next;  // guarded by mutex
    bool running = false;        // guarded by mutex
    void serve() {
      for (;;) {
        std::function<void()> body;
        {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [this] { return static_cast<bool>(next); });
          body = std::move(next);
          next = nullptr;
        }
        body();
      }
    }
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

template <typename T>
BudgetedOutcome<T> run_budgeted_probe(const std::shared_ptr<std::atomic<bool>>& busy,
                                      std::chrono::milliseconds budget, std::function<T()> examination,
                                      const DetachedStarter& start = start_detached_thread) {
  if (busy->exchange(true)) return {std::nullopt, "busy"};
  auto promise = std::make_shared<std::promise<std::optional<T>>>();
  std::future<std::optional<T>> future = promise->get_future();
  try {
    start([promise, busy, examination = std::move(examination)] {
      std::optional<T> value;
      try {
        value = examination();
      } catch (...) {
        value.reset();
      }
      // Cleared once the provider has let go of this thread, so a caller that
      // gave up answers "busy" until then; but before the value is handed
      // over, or a caller that got its answer in time and asks again at once
      // would find its own finished probe still busy.
      busy->store(false);
      promise->set_value(std::move(value));
    });
  } catch (const std::system_error&) {
    busy->store(false);
    return {std::nullopt, "worker_start_failed"};
  }
  if (future.wait_for(budget) != std::future_status::ready) return {std::nullopt, "timeout"};
  std::optional<T> value = future.get();
  if (!value) return {std::nullopt, "unavailable"};
  return {std::move(value), {}};
}

}  // namespace travik
