#pragma once

// What the built-in suites share: a check that ends the suite with its
// reason, and the runner that stops at the first failed check and leaves the
// hook state reset either way.

#include <initializer_list>
#include <stdexcept>
#include <string>

namespace travik::self_test {

inline void check(bool condition, const char* reason) {
  if (!condition) throw std::runtime_error(reason);
}

template <typename Harness>
using Scenario = void (*)(Harness&);

template <typename Harness>
bool run_scenarios(Harness& harness, std::initializer_list<Scenario<Harness>> scenarios, std::string& reason) {
  try {
    for (Scenario<Harness> scenario : scenarios) scenario(harness);
  } catch (const std::exception& error) {
    reason = error.what();
    harness.reset();
    return false;
  }
  harness.reset();
  return true;
}

}  // namespace travik::self_test
