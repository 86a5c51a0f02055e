/*
 * Holds two separate per-thread slots and gives out references to them, so that a scope can swap
 * its value in and later put the old one back.
 */
#include "account/generation_scope.h"

#include <algorithm>

#include "account/session_guard.h"

namespace velmora::account {

std::optional<std::uint64_t>& account_request_tls_slot() {
  thread_local std::optional<std::uint64_t> slot;
  return slot;
}

namespace {
AttemptDeadline*& attempt_deadline_slot() {
  thread_local AttemptDeadline* slot = nullptr;
  return slot;
}
}  // namespace

std::optional<std::chrono::milliseconds> AttemptDeadline::request_limit() const {
  // Without the steady clock, the subtraction below would mix two unrelated clocks.
  if (!steady_) return std::nullopt;
  // Rounded up and at least 1 ms: a limit of zero would mean none at all.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

AttemptDeadline* current_attempt_deadline() { return attempt_deadline_slot(); }

// Only the address is stored, so the deadline must outlive the scope. Nested scopes must end in
// reverse order.
AttemptDeadlineScope::AttemptDeadlineScope(AttemptDeadline& deadline)
    : previous_(std::exchange(attempt_deadline_slot(), &deadline)) {}

AttemptDeadlineScope::~AttemptDeadlineScope() { attempt_deadline_slot() = previous_; }

std::uint64_t read_task_scoped_value(const SessionGuard& guard) {
  if (const auto& scoped = account_request_tls_slot(); scoped.has_value()) return *scoped;
  return guard.current_generation();
}

}  // namespace velmora::account
