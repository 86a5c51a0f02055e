#pragma once

// The pull side of the strict reader: a cursor over a TokenBuffer with the
// error texts every record shares. A reader keeps the first failure only; a
// codec that fails returns false and the caller stops at once, so no partial
// record escapes.
//
// Error texts (positions are appended as " at line L column C" when the
// tokens came from JSON text):
//   invalid type: <found>, expected <what>
//   invalid value: <found>, expected <what>
//   invalid length <n>, expected <what>
//   duplicate field `<key>`          missing field `<key>`
//   (with fields_named) <one of the above> in field `<key>` of struct <Record>
//   unknown variant `<name>`, expected one of `a`, `b`, `c`

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json/byte_source.h"
#include "common/json/token.h"
#include "common/result.h"

namespace velmora::json {

class SecretCodec;

class TokenReader {
 public:
  // `positions` may be null (tokens made from a parsed value carry none).
  TokenReader(TokenBuffer& buffer, const PositionResolver* positions);

  // Past the last token both give an end_of_input token, and the reader
  // records the buffer's syntax error (or an unexpected end).
  Token& peek();
  Token& next();
  // Skips the whole value that starts at the next token.
  void skip_value();
  bool at_end() const { return index_ >= buffer_.tokens.size(); }
  // Where the next token is; seek() goes back to such a place (a reader of
  // command arguments reads each argument where the object holds it).
  std::size_t position() const { return index_; }
  void seek(std::size_t index) { index_ = index; }

  // Each returns false so that codecs can `return reader.fail...(...)`.
  bool fail(std::string reason, const Token& at);
  bool fail_invalid_type(const Token& found, std::string_view expected);
  bool fail_invalid_value(const Token& found, std::string_view expected);
  bool fail_invalid_length(std::size_t length, std::string_view expected, const Token& at);

  bool failed() const { return error_.has_value(); }
  Error take_error();

  // Adds to a failure met inside a field's value which field of which record
  // it was in (innermost only), where fields_named is set: the command
  // arguments, whose errors reach the web interface without a position.
  void name_field(std::string_view key, std::string_view record_name);
  bool fields_named = false;

  // Set by readers of records that hold secrets at rest (the store file);
  // null everywhere else, where secrets travel as plain text.
  const SecretCodec* secrets = nullptr;

 private:
  Token& past_end();

  TokenBuffer& buffer_;
  const PositionResolver* positions_;
  std::size_t index_ = 0;
  Token end_token_;
  std::optional<Error> error_;
  bool field_named_ = false;
};

// How a token is named in an error: "null", "boolean `true`", "integer `5`",
// "floating point `7.0`", "string \"abc\"", "map", "sequence".
std::string describe_token(const Token& token);

}  // namespace velmora::json
