#pragma once

// Errors are values. A function that can fail returns Result<T>: either its
// value or an Error. Nothing is thrown across module boundaries.
//
// Contract:
// - Result is [[nodiscard]] and has no conversion to bool: callers ask
//   has_value() so that a Result<bool> cannot be read as its own success.
// - value() on an error, or error() on a value, is a programming fault and
//   aborts the process (with the error's text on stderr). It never throws.
// - A Result<T> is built implicitly from a T (or anything T is implicitly
//   built from) and from an Error, so `return value;` and
//   `return make_error(...);` both work.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

// Zero is invalid so that a value-initialised Error is never mistaken for a
// meaningful one. New codes go at the end; their numbers are not persisted.
enum class ErrorCode {
  invalid = 0,
  invalid_argument,
  io_failed,
  line_too_long,
  internal,
  not_found,
  unavailable,
};

std::string_view error_code_name(ErrorCode code);

struct Error {
  ErrorCode code = ErrorCode::invalid;
  std::string message;
  // The system's error number (errno) where a system call failed, so that a
  // caller can word the failure its own way or retry by it; 0 otherwise.
  int system_error = 0;

  friend bool operator==(const Error&, const Error&) = default;
};

[[nodiscard]] inline Error make_error(ErrorCode code, std::string message) {
  return Error{code, std::move(message)};
}

namespace result_detail {
// Out of line so the header does not pull in <cstdio> and <cstdlib>.
[[noreturn]] void access_failed(const char* what, const Error* error);
}  // namespace result_detail

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_reference_v<T>, "Result holds values, not references");
  static_assert(!std::is_same_v<std::remove_cv_t<T>, Error>,
                "Result<Error> cannot tell a value from an error");

 public:
  using value_type = T;

  template <typename U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error>)
  explicit(!std::is_convertible_v<U&&, T>) Result(U&& value)
      : storage_(std::in_place_index<0>, std::forward<U>(value)) {}

  Result(Error error) : storage_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return storage_.index() == 0; }

  T& value() & {
    check_value();
    return *std::get_if<0>(&storage_);
  }
  const T& value() const& {
    check_value();
    return *std::get_if<0>(&storage_);
  }
  T&& value() && {
    check_value();
    return std::move(*std::get_if<0>(&storage_));
  }

  const Error& error() const& {
    check_error();
    return *std::get_if<1>(&storage_);
  }
  Error&& error() && {
    check_error();
    return std::move(*std::get_if<1>(&storage_));
  }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? *std::get_if<0>(&storage_) : static_cast<T>(std::forward<U>(fallback));
  }
  template <typename U>
  T value_or(U&& fallback) && {
    return has_value() ? std::move(*std::get_if<0>(&storage_))
                       : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check_value() const {
    if (!has_value()) result_detail::access_failed("value() of an error", std::get_if<1>(&storage_));
  }
  void check_error() const {
    if (has_value()) result_detail::access_failed("error() of a value", nullptr);
  }

  std::variant<T, Error> storage_;
};

// Success carries nothing: `return {};` reports it.
template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool has_value() const { return !error_.has_value(); }

  // Asserts success; lets generic code treat every Result alike.
  void value() const {
    if (error_.has_value()) result_detail::access_failed("value() of an error", &*error_);
  }

  const Error& error() const& {
    check_error();
    return *error_;
  }
  Error&& error() && {
    check_error();
    return std::move(*error_);
  }

 private:
  void check_error() const {
    if (!error_.has_value()) result_detail::access_failed("error() of a value", nullptr);
  }

  std::optional<Error> error_;
};
