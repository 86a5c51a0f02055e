#pragma once

// The login generation a piece of account work began under, kept for it
// several calls deep without passing it along. A per-thread slot holds it
// while a step of the work runs:
// - synchronous work opens a GenerationScope on its thread;
// - a coroutine runs on a ScopedExecutor, which swaps the slot in around
//   every handler it runs and back out afterwards, so the coroutine keeps
//   its generation when it resumes on another pool thread, and a scope
//   opened inside another hides the outer one while its own work runs.
// A verification attempt keeps its deadline in a second slot beside it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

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

template <class Inner>
class ScopedExecutor {
 public:
  ScopedExecutor(Inner inner, std::uint64_t generation) : inner_(std::move(inner)), generation_(generation) {}

  template <class Function>
  void execute(Function&& function) const {
    inner_.execute([generation = generation_, function = std::forward<Function>(function)]() mutable {
      GenerationScope scope(generation);
      std::move(function)();
    });
  }

  template <class Property>
  auto query(const Property& property) const
      -> decltype(asio::query(std::declval<const Inner&>(), property)) {
    return asio::query(inner_, property);
  }
  template <class Property>
  auto require(const Property& property) const
      -> ScopedExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>> {
    return {asio::require(inner_, property), generation_};
  }
  template <class Property>
  auto prefer(const Property& property) const
      -> ScopedExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), property))>> {
    return {asio::prefer(inner_, property), generation_};
  }

  std::uint64_t generation() const { return generation_; }
  friend bool operator==(const ScopedExecutor& a, const ScopedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.generation_ == b.generation_;
  }
  friend bool operator!=(const ScopedExecutor& a, const ScopedExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  std::uint64_t generation_;
};

// Runs `operation` with `generation` in the slot at every one of its steps;
// gives the operation's own result.
namespace detail {
// Asio hands a spawned coroutine's result through a default-constructed value.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> operation) {
  co_return co_await std::move(operation);
}
}  // namespace detail

template <class T>
asio::awaitable<T> run_in_scope(std::uint64_t generation, asio::awaitable<T> operation) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<T> result = co_await asio::co_spawn(ScopedExecutor<asio::any_io_executor>(executor, generation),
                                                    detail::as_optional(std::move(operation)), asio::use_awaitable);
  co_return std::move(*result);
}

// As run_in_scope, raced against a deadline: nothing when the deadline came
// first (the operation is cancelled and dropped), else the operation's result,
// error results included.
template <class T>
asio::awaitable<std::optional<T>> run_in_generation_scope(std::uint64_t generation, asio::awaitable<T> operation,
                                                          std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  auto outcome = co_await (run_in_scope(generation, detail::as_optional(std::move(operation))) ||
                           timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

}  // namespace velmora::account
