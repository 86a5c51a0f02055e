#pragma once

// The strict tokenizer: nlohmann/json's SAX parser over a ByteSource, handing
// each token to a sink as soon as it is complete. It checks what JSON itself
// requires (syntax, UTF-8, exactly one value with only white space around it,
// no byte-order mark) and the nesting limit; what a token means is the
// record reader's business.

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/json/byte_source.h"
#include "common/json/token.h"
#include "common/result.h"

namespace velmora::json {

// Arrays and objects nest at most this many levels, counted from the top of
// the text (the outermost object or array is level 1); one more is an error.
// A reader whose format allows deeper nesting passes its own limit.
inline constexpr std::size_t max_nesting_depth = 127;

class TokenSink {
 public:
  virtual ~TokenSink() = default;
  // Returns false to stop reading; the sink keeps its own reason. It may move
  // the token's text out.
  virtual bool on_token(Token& token) = 0;
};

enum class TokenizeStatus {
  complete,   // one whole value, nothing but white space after it
  malformed,  // `error` says what and where
  stopped,    // the sink returned false
};

struct TokenizeOutcome {
  TokenizeStatus status = TokenizeStatus::complete;
  std::optional<Error> error;
};

TokenizeOutcome tokenize(ByteSource& source, TokenSink& sink, std::size_t max_depth = max_nesting_depth);

// All tokens of a text; a malformed text gives the tokens before the fault
// and the fault as the buffer's syntax error.
TokenBuffer tokenize_text(std::string_view text, std::size_t max_depth = max_nesting_depth);

// Appends every token to a buffer.
class BufferSink final : public TokenSink {
 public:
  explicit BufferSink(TokenBuffer& buffer) : buffer_(buffer) {}
  bool on_token(Token& token) override;

 private:
  TokenBuffer& buffer_;
};

}  // namespace velmora::json
