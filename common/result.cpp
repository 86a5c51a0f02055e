/*
 * Turns error codes into text and ends the process when a Result is read on its wrong side, after
 * one line on stderr.
 */
#include "common/result.h"

#include <cstdio>
#include <cstdlib>

std::string_view error_code_name(ErrorCode code) {
  // No default: -Wswitch then flags a code added to the enum but not here.
  switch (code) {
    case ErrorCode::invalid: return "invalid";
    case ErrorCode::invalid_argument: return "invalid_argument";
    case ErrorCode::io_failed: return "io_failed";
    case ErrorCode::line_too_long: return "line_too_long";
    case ErrorCode::internal: return "internal";
    case ErrorCode::not_found: return "not_found";
    case ErrorCode::unavailable: return "unavailable";
  }
  // Reached only by a number outside the enum, such as one made by a cast.
  return "unknown";
}

namespace result_detail {

// `error` is null when error() was asked of a value, as there is no code or message to print then.
void access_failed(const char* what, const Error* error) {
  if (error != nullptr) {
    const std::string_view name = error_code_name(error->code);
    // The precision bounds the print, since a string_view need not end in a zero byte.
    std::fprintf(stderr, "Result: %s: %.*s: %s\n", what, static_cast<int>(name.size()), name.data(),
                 error->message.c_str());
  } else {
    std::fprintf(stderr, "Result: %s\n", what);
  }
  std::fflush(stderr);
  std::abort();
}

}  // namespace result_detail
