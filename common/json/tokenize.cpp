#include "common/json/tokenize.h"

#include <cstddef>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::json {

bool is_scalar(TokenKind kind) {
  switch (kind) {
    case TokenKind::null_value:
    case TokenKind::boolean:
    case TokenKind::integer:
    case TokenKind::unsigned_integer:
    case TokenKind::big_integer:
    case TokenKind::floating:
    case TokenKind::string:
      return true;
    case TokenKind::end_of_input:
    case TokenKind::key:
    case TokenKind::begin_object:
    case TokenKind::end_object:
    case TokenKind::begin_array:
    case TokenKind::end_array:
      return false;
  }
  return false;
}

namespace {

// nlohmann's iterator adapter reads through `*` and `++` and asks `!=` before
// every byte; the shared ByteSource lets the handler see how far it got.
struct SourceIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ByteSource* source = nullptr;  // null: the end
  // nlohmann takes a NUL byte for the end of the input; where one was read,
  // the caller refuses what would otherwise pass unseen after the value.
  std::optional<std::uint64_t>* nul_offset = nullptr;

  reference operator*() const {
    if (*source->data == '\0' && nul_offset != nullptr && !nul_offset->has_value()) *nul_offset = source->consumed();
    return *source->data;
  }
  SourceIterator& operator++() {
    ++source->data;
    return *this;
  }
  SourceIterator operator++(int) {
    SourceIterator before = *this;
    ++source->data;
    return before;
  }
  bool at_end() const {
    return source == nullptr || (source->data == source->end && !source->refill());
  }
  friend bool operator==(const SourceIterator& a, const SourceIterator& b) {
    return a.at_end() == b.at_end();
  }
};

// nlohmann's own texts begin with "[json.exception...] parse error at line L,
// column C: " and end with "; last read: '...'", which echoes raw input bytes;
// we keep the middle and give our own position.
std::string library_reason(const std::string& what) {
  std::string reason = what;
  if (const std::size_t bracket = reason.find("] "); reason.starts_with("[json.exception") &&
                                                      bracket != std::string::npos) {
    reason.erase(0, bracket + 2);
  }
  if (reason.starts_with("parse error")) {
    if (const std::size_t colon = reason.find(": "); colon != std::string::npos) {
      reason.erase(0, colon + 2);
    }
  }
  if (const std::size_t echo = reason.find("; last read:"); echo != std::string::npos) {
    reason.erase(echo);
  }
  return reason;
}

class SaxHandler {
 public:
  using Json = nlohmann::json;

  SaxHandler(ByteSource& source, TokenSink& sink, std::size_t max_depth)
      : source_(source), sink_(sink), max_depth_(max_depth) {}

  bool null() { return scalar(TokenKind::null_value, false); }
  bool boolean(bool value) {
    token_.number.boolean = value;
    return scalar(TokenKind::boolean, false);
  }
  bool number_integer(Json::number_integer_t value) {
    // Only "-0" comes here as zero (non-negative integers arrive unsigned):
    // minus zero is a floating-point value, which no integer field takes.
    if (value == 0) {
      token_.number.floating = -0.0;
      token_.text = "-0.0";
      return scalar(TokenKind::floating, true);
    }
    token_.number.integer = value;
    return scalar(TokenKind::integer, true);
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    token_.number.unsigned_integer = value;
    return scalar(TokenKind::unsigned_integer, true);
  }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    // The lexer falls back to a double for integers beyond 64 bits; their text
    // has neither a fraction nor an exponent.
    const bool integral = text.find_first_of(".eE") == std::string::npos;
    token_.number.floating = value;
    token_.text = text;
    return scalar(integral ? TokenKind::big_integer : TokenKind::floating, true);
  }
  // Texts are copied, not moved: the lexer's buffer keeps its capacity, so a
  // long text costs one allocation instead of a regrowth per text.
  bool string(Json::string_t& value) {
    token_.text.assign(value);
    return scalar(TokenKind::string, false);
  }
  bool binary(Json::binary_t&) { return false; }  // never produced by JSON text
  bool start_object(std::size_t) { return open(TokenKind::begin_object); }
  bool key(Json::string_t& value) {
    token_.text.assign(value);
    return emit(TokenKind::key, source_.consumed());
  }
  bool end_object() { return close(TokenKind::end_object); }
  bool start_array(std::size_t) { return open(TokenKind::begin_array); }
  bool end_array() { return close(TokenKind::end_array); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (const auto read_error = source_.read_error(); read_error.has_value()) {
      error_ = read_error;
      return false;
    }
    std::string reason;
    if (value_done_) {
      reason = "trailing characters";
    } else if (!any_token_ && source_.exhausted()) {
      reason = "EOF while parsing a value";
    } else {
      reason = library_reason(ex.what());
    }
    fail(std::move(reason), position);
    return false;
  }

  void fail(std::string reason, std::uint64_t offset) {
    error_ = make_error(ErrorCode::invalid_argument,
                        std::move(reason) + position_suffix(source_.position_of(offset)));
  }

  const std::optional<Error>& error() const { return error_; }
  bool stopped() const { return stopped_; }

 private:
  bool scalar(TokenKind kind, bool number) {
    // A number ends when the lexer has read the byte after it, unless it ran
    // into the end of the input.
    std::uint64_t offset = source_.consumed();
    if (number && !source_.exhausted() && offset > 0) --offset;
    if (depth_ == 0) value_done_ = true;
    return emit(kind, offset);
  }
  bool open(TokenKind kind) {
    if (++depth_ > max_depth_) {
      fail("recursion limit exceeded", source_.consumed());
      return false;
    }
    return emit(kind, source_.consumed());
  }
  bool close(TokenKind kind) {
    if (--depth_ == 0) value_done_ = true;
    return emit(kind, source_.consumed());
  }
  bool emit(TokenKind kind, std::uint64_t offset) {
    any_token_ = true;
    token_.kind = kind;
    token_.offset = offset;
    const bool go_on = sink_.on_token(token_);
    token_.text = std::string();
    if (!go_on) stopped_ = true;
    return go_on;
  }

  ByteSource& source_;
  TokenSink& sink_;
  Token token_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool value_done_ = false;
  bool any_token_ = false;
  bool stopped_ = false;
  std::optional<Error> error_;
};

}  // namespace

TokenizeOutcome tokenize(ByteSource& source, TokenSink& sink, std::size_t max_depth) {
  SaxHandler handler(source, sink, max_depth);
  if (source.data == source.end) source.refill();
  // nlohmann skips a leading byte-order mark; a store file with one is refused.
  if (source.data != source.end && static_cast<unsigned char>(*source.data) == 0xEF) {
    handler.fail("expected value", 1);
    return {TokenizeStatus::malformed, handler.error()};
  }
  std::optional<std::uint64_t> nul_offset;
  nlohmann::json::sax_parse(SourceIterator{&source, &nul_offset}, SourceIterator{}, &handler,
                            nlohmann::json::input_format_t::json, /*strict=*/true);
  if (handler.error().has_value()) return {TokenizeStatus::malformed, handler.error()};
  if (handler.stopped()) return {TokenizeStatus::stopped, std::nullopt};
  if (nul_offset.has_value()) {
    handler.fail("trailing characters", *nul_offset + 1);
    return {TokenizeStatus::malformed, handler.error()};
  }
  if (const auto read_error = source.read_error(); read_error.has_value()) {
    return {TokenizeStatus::malformed, read_error};
  }
  return {};
}

bool BufferSink::on_token(Token& token) {
  buffer_.tokens.push_back(std::move(token));
  return true;
}

TokenBuffer tokenize_text(std::string_view text, std::size_t max_depth) {
  TokenBuffer buffer;
  buffer.tokens.reserve(text.size() / 12 + 4);
  StringByteSource source(text);
  BufferSink sink(buffer);
  TokenizeOutcome outcome = tokenize(source, sink, max_depth);
  if (outcome.status == TokenizeStatus::malformed) buffer.syntax_error = std::move(outcome.error);
  return buffer;
}

}  // namespace velmora::json
