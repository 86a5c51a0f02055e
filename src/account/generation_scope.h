#pragma once

// The login generation a piece of account work began under, kept for it
// several calls deep without passing it along. A per-thread slot holds it
// while a step of the work runs: the work opens a GenerationScope on its
// thread, and a scope opened inside another hides the outer one while its
// own work runs.
// A verification attempt keeps its deadline in a second slot beside it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace velmora::account {

class SessionGuard;

// This thread's slot; absent outside every scope.
std::optional<std::uint64_t>& account_request_tls_slot();

// The scoped generation when the running work is inside a scope, else the
// guard's current one.
std::uint64_t read_task_scoped_value(const SessionGuard& guard);

// The deadline of the verification attempt that the running work belongs
// to, in a per-thread slot beside the generation. An attempt runs on its
// caller's thread, and the deadline bounds it there: each of its waits (a
// cookie read or write, a request) is shortened to end by it, no request
// of it starts after it, and none of its guarded writes lands after it. An
// attempt cut off by its deadline can thus neither go on nor commit, while
// other account work of the same login generation goes on untouched (a new
// generation would fail every account call in flight).
class AttemptDeadline {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // `now` is the attempt's own clock. `steady` says that its instants are
  // the steady clock's, on which requests and cookie operations wait; when
  // not (virtual time in tests) those waits are not shortened, but the
  // writes are still fenced by the attempt's own clock.
  AttemptDeadline(std::function<TimePoint()> now, TimePoint deadline, bool steady)
      : now_(std::move(now)), deadline_(deadline), steady_(steady) {}

  bool passed() const { return expired_ || now_() >= deadline_; }
  // A wait that the deadline ended (a request shortened to it that timed
  // out) ends the attempt there: libcurl counts its limit in whole
  // milliseconds and may stop just short of the instant.
  void expire() { expired_ = true; }
  // `wait_end`, or the attempt's deadline when that comes first.
  TimePoint bound(TimePoint wait_end) const { return steady_ && deadline_ < wait_end ? deadline_ : wait_end; }
  // The time a request may still take, none when it need not be shortened.
  std::optional<std::chrono::milliseconds> request_limit() const;

 private:
  std::function<TimePoint()> now_;
  TimePoint deadline_;
  bool steady_;
  bool expired_ = false;
};

// The refusal of a write that an attempt tried after its deadline.
inline constexpr std::string_view kAttemptDeadlineText = "[account_verify_timeout] 登录验证超时，请重试。";

// This thread's attempt deadline; null outside every attempt.
AttemptDeadline* current_attempt_deadline();

class AttemptDeadlineScope {
 public:
  explicit AttemptDeadlineScope(AttemptDeadline& deadline);
  ~AttemptDeadlineScope();
  AttemptDeadlineScope(const AttemptDeadlineScope&) = delete;
  AttemptDeadlineScope& operator=(const AttemptDeadlineScope&) = delete;

 private:
  AttemptDeadline* previous_;
};

class GenerationScope {
 public:
  explicit GenerationScope(std::optional<std::uint64_t> generation)
      : previous_(std::exchange(account_request_tls_slot(), generation)) {}
  ~GenerationScope() { account_request_tls_slot() = previous_; }
  GenerationScope(const GenerationScope&) = delete;
  GenerationScope& operator=(const GenerationScope&) = delete;

 private:
  std::optional<std::uint64_t> previous_;
};

}  // namespace velmora::account
