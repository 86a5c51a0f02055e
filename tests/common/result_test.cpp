/*
 * Pins down how a Result is made and read: functions return a plain value, a make_error() or, for
 * void, empty braces, and callers ask has_value() before they take value() or error(). Two small
 * helpers supply successes and failures for text and void; the other tests build their results in
 * place. The death test comes last and runs each wrong accessor in a child process, because the
 * call ends the program.
 */
#include "common/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

namespace {

// `if (result)` must not compile: with Result<bool> it would read the value's
// success as the value itself.
static_assert(!std::is_constructible_v<bool, Result<bool>>);
// is_constructible also counts explicit conversions, the kind an `if` may use, so adding even an
// explicit operator bool breaks the build here.
static_assert(!std::is_constructible_v<bool, Result<int>>);
static_assert(!std::is_constructible_v<bool, Result<void>>);

Result<std::string> name_or_error(bool ok) {
  if (!ok) return make_error(ErrorCode::invalid_argument, "no name");
  return "travik";  // converts through std::string
}

Result<void> check(bool ok) {
  if (!ok) return make_error(ErrorCode::io_failed, "pipe closed");
  return {};
}

TEST(Result, HoldsValueOrError_FromPlainReturnStatements) {
  const Result<std::string> value = name_or_error(true);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value.value(), "travik");

  const Result<std::string> error = name_or_error(false);
  ASSERT_FALSE(error.has_value());
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(error.error(), (Error{ErrorCode::invalid_argument, "no name"}));
  EXPECT_EQ(error.value_or("fallback"), "fallback");
}

TEST(Result, FalseBoolValue_IsStillSuccess) {
  const Result<bool> result = false;
  EXPECT_TRUE(result.has_value());
  EXPECT_FALSE(result.value());
}

TEST(Result, MoveOnlyValue_MovesOut) {
  Result<std::unique_ptr<int>> result = std::make_unique<int>(7);
  ASSERT_TRUE(result.has_value());
  // value() has to be called on an rvalue here, since a unique_ptr cannot be copied out.
  std::unique_ptr<int> taken = std::move(result).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 7);
}

TEST(Result, VoidResult_DefaultsToSuccessAndCarriesErrors) {
  EXPECT_TRUE(check(true).has_value());
  const Result<void> failed = check(false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, ErrorCode::io_failed);
  EXPECT_EQ(failed.error().message, "pipe closed");
}

TEST(Result, DefaultError_IsTheInvalidCode) {
  EXPECT_EQ(static_cast<int>(Error{}.code), 0);
  EXPECT_EQ(Error{}.code, ErrorCode::invalid);
}

TEST(ResultDeathTest, WrongAccessor_AbortsWithTheErrorText) {
  const Result<int> error = make_error(ErrorCode::line_too_long, "line longer than 4 bytes");
  EXPECT_DEATH((void)error.value(), "line_too_long: line longer than 4 bytes");
  const Result<int> value = 3;
  // The expected text is a regular expression matched against stderr, hence the escaped
  // parentheses.
  EXPECT_DEATH((void)value.error(), "error\\(\\) of a value");
  const Result<void> failed = make_error(ErrorCode::internal, "boom");
  EXPECT_DEATH(failed.value(), "internal: boom");
}

}  // namespace
