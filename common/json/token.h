#pragma once

// One JSON token as the strict reader sees it. Integer tokens are kept apart
// from fraction and exponent tokens so that a record can refuse `7.0` where it
// wants an integer, and an integer beyond 64 bits keeps its digits so that the
// refusal can name it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace velmora::json {

enum class TokenKind : std::uint8_t {
  end_of_input,      // read past the last token (a truncated buffer ends here)
  null_value,
  boolean,
  integer,           // a negative integer within i64 (also "-0")
  unsigned_integer,  // a non-negative integer within u64
  big_integer,       // an integer beyond 64 bits; text holds its digits
  floating,          // a number with a fraction or an exponent; text holds it as written
  string,
  key,
  begin_object,
  end_object,
  begin_array,
  end_array,
};

struct Token {
  TokenKind kind = TokenKind::end_of_input;
  union {
    bool boolean;
    std::int64_t integer;
    std::uint64_t unsigned_integer;
    double floating;
  } number{.unsigned_integer = 0};
  std::string text;  // string, key, big_integer and floating tokens
  // Bytes of the source consumed when the token ended; turned into a line and
  // column only when an error is reported. Zero for tokens made from a parsed
  // value, which has no position.
  std::uint64_t offset = 0;
};

// The tokens of one JSON value. When the text was malformed, `tokens` holds
// what came before the fault and `syntax_error` says what it was; a reader
// that runs past the last token reports that error, so the first fault in
// reading order is the one reported.
struct TokenBuffer {
  std::vector<Token> tokens;
  std::optional<Error> syntax_error;

  void clear() {
    tokens.clear();
    syntax_error.reset();
  }
};

bool is_scalar(TokenKind kind);

}  // namespace velmora::json
