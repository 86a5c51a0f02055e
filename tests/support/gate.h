#pragma once

// Holds a stand-in's reply (or any other step) until the test lets it go, so
// that a test can act while a request waits. A waiter gives up after ten
// seconds rather than hang the run.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmora::test_support {

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [this] { return open; });
  }
};

}  // namespace velmora::test_support
