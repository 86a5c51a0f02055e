#pragma once

// Waits for another thread or process to get somewhere: polls `done` until it
// holds or the time is up, and answers `done` at the end. Tests wait on the
// condition they need, never on a sleep that hopes the other side ran within
// it; the deadline is generous, since a busy machine may take long, and only
// ends a test that would otherwise hang. Header only: both toolchains' tests
// use it, and the mingw ones link no support library.

#include <chrono>
#include <thread>

namespace velmora::test_support {

template <typename Done>
bool wait_until(Done&& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace velmora::test_support
