/*
 * Walks a cursor over tokens that were produced beforehand and turns mismatches into error texts.
 * Codecs take tokens with peek() and next() and report through the fail methods, which share one
 * error slot: the first failure stays until take_error() hands it out. Running past the last token
 * also fills that slot, so a caller can go on with the end token and find the cause afterwards.
 */
#include "common/json/reader.h"

namespace velmora::json {

namespace {

// Long texts are cut in error messages, at a UTF-8 boundary.
std::string quoted_excerpt(const std::string& text) {
  constexpr std::size_t limit = 80;
  if (text.size() <= limit) return "\"" + text + "\"";
  // text[cut] is the first byte left out. While it is a UTF-8 continuation byte the cut moves
  // back: with a three-byte character starting at byte 79, it goes from 80 to 79 and drops that
  // character whole.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return "\"" + text.substr(0, cut) + "...\"";
}

}  // namespace

std::string describe_token(const Token& token) {
  switch (token.kind) {
    case TokenKind::null_value: return "null";
    case TokenKind::boolean: return token.number.boolean ? "boolean `true`" : "boolean `false`";
    case TokenKind::integer: return "integer `" + std::to_string(token.number.integer) + "`";
    case TokenKind::unsigned_integer:
      return "integer `" + std::to_string(token.number.unsigned_integer) + "`";
    case TokenKind::big_integer: return "integer `" + token.text + "`";
    case TokenKind::floating: return "floating point `" + token.text + "`";
    case TokenKind::string: return "string " + quoted_excerpt(token.text);
    case TokenKind::key: return "key " + quoted_excerpt(token.text);
    case TokenKind::begin_object: return "map";
    case TokenKind::begin_array: return "sequence";
    case TokenKind::end_object: return "end of map";
    case TokenKind::end_array: return "end of sequence";
    case TokenKind::end_of_input: return "end of input";
  }
  return "value";
}

TokenReader::TokenReader(TokenBuffer& buffer, const PositionResolver* positions)
    : buffer_(buffer), positions_(positions) {
  end_token_.kind = TokenKind::end_of_input;
  end_token_.offset = buffer.tokens.empty() ? 0 : buffer.tokens.back().offset;
}

Token& TokenReader::past_end() {
  if (!error_.has_value()) {
    // The tokenizer's own error explains a missing token better than a general end-of-input
    // message, so it takes precedence. It is copied, and the buffer keeps its own.
    error_ = buffer_.syntax_error.has_value()
                 ? *buffer_.syntax_error
                 : make_error(ErrorCode::invalid_argument,
                              "EOF while parsing a value" +
                                  (positions_ ? position_suffix(positions_->position_of(end_token_.offset))
                                              : std::string()));
  }
  return end_token_;
}

Token& TokenReader::peek() {
  if (index_ >= buffer_.tokens.size()) return past_end();
  return buffer_.tokens[index_];
}

Token& TokenReader::next() {
  // The index does not move past the end, so further calls keep returning the end token. A loop
  // over tokens therefore has to stop on that kind or on failed().
  if (index_ >= buffer_.tokens.size()) return past_end();
  return buffer_.tokens[index_++];
}

void TokenReader::skip_value() {
  // Counts open containers, keys passing without effect. For {"a":[1]} the depth runs 1, 1, 2, 2,
  // 1, 0, while a scalar ends the loop after one token. A value must come next: a closing token
  // would take the unsigned count below zero.
  std::size_t depth = 0;
  do {
    const Token& token = next();
    switch (token.kind) {
      case TokenKind::begin_object:
      case TokenKind::begin_array: ++depth; break;
      case TokenKind::end_object:
      case TokenKind::end_array: --depth; break;
      case TokenKind::end_of_input: return;
      default: break;
    }
  } while (depth > 0);
}

bool TokenReader::fail(std::string reason, const Token& at) {
  // Failures reported after the first are usually its consequences, so they must not replace it.
  if (error_.has_value()) return false;
  if (positions_ != nullptr && at.kind != TokenKind::end_of_input) {
    reason += position_suffix(positions_->position_of(at.offset));
  }
  error_ = make_error(ErrorCode::invalid_argument, std::move(reason));
  return false;
}

bool TokenReader::fail_invalid_type(const Token& found, std::string_view expected) {
  if (found.kind == TokenKind::end_of_input) return false;  // the syntax error is already recorded
  return fail("invalid type: " + describe_token(found) + ", expected " + std::string(expected), found);
}

bool TokenReader::fail_invalid_value(const Token& found, std::string_view expected) {
  return fail("invalid value: " + describe_token(found) + ", expected " + std::string(expected), found);
}

bool TokenReader::fail_invalid_length(std::size_t length, std::string_view expected, const Token& at) {
  return fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected), at);
}

void TokenReader::name_field(std::string_view key, std::string_view record_name) {
  // read_field calls this at each level as a failure travels outwards. The flag lets the innermost
  // field, which comes first, be the one named.
  if (!fields_named || !error_.has_value() || field_named_) return;
  field_named_ = true;
  error_->message += " in field `" + std::string(key) + "` of struct " + std::string(record_name);
}

Error TokenReader::take_error() {
  if (!error_.has_value()) return make_error(ErrorCode::internal, "no read error recorded");
  Error error = std::move(*error_);
  error_.reset();
  // With the error and this flag both cleared, the reader can record and name a new failure; the
  // cursor stays where it was.
  field_named_ = false;
  return error;
}

}  // namespace velmora::json
