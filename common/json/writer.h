#pragma once

// The compact JSON writer every record uses: no spaces, no line breaks;
// strings escape only what JSON requires (quotation mark, backslash, control
// characters) and keep every other character, non-ASCII included, as its
// UTF-8 bytes (an ill-formed byte, which only a text from outside JSON can
// hold, is written as U+FFFD so that the output always reads back). It
// writes into a string, or through a ByteSink in chunks (the
// store file), and keeps the sink's first error for finish().

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::json {

class SecretCodec;

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Result<void> write(std::string_view bytes) = 0;
};

// Collects what it is given and hands it on in pieces of `capacity` bytes
// (a file written in 8 KiB writes); flush() hands on the rest. The first
// failure of `out` is returned and the pending bytes are dropped.
class BufferedByteSink final : public ByteSink {
 public:
  using Out = std::function<Result<void>(std::string_view bytes)>;
  BufferedByteSink(std::size_t capacity, Out out);
  Result<void> write(std::string_view bytes) override;
  Result<void> flush();

 private:
  std::size_t capacity_;
  Out out_;
  std::string buffer_;
};

// What a Writer hands its values to when it builds a parsed value in place
// of text (json::to_value): the same calls, in the same order.
class ValueSink {
 public:
  virtual ~ValueSink() = default;
  virtual void begin_object() = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void key(std::string_view name) = 0;
  virtual void string(std::string_view text) = 0;
  virtual void boolean(bool value) = 0;
  virtual void null() = 0;
  virtual void integer(std::int64_t value) = 0;
  virtual void unsigned_integer(std::uint64_t value) = 0;
  virtual void floating(double value) = 0;  // finite only
  virtual void raw(std::string_view json_text) = 0;
};

class Writer {
 public:
  // Appends to `out`.
  explicit Writer(std::string& out) : out_(out) {}
  // Hands every value to `values` and writes no text.
  explicit Writer(ValueSink& values) : out_(no_text_), values_(&values) {}
  // Collects up to `chunk_bytes` in `buffer`, then hands them to `sink`.
  Writer(std::string& buffer, ByteSink& sink, std::size_t chunk_bytes = 64 * 1024)
      : out_(buffer), sink_(&sink), chunk_bytes_(chunk_bytes) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  // The shortest text that reads back as the same double, always with a
  // fraction part or an exponent: plain decimals from 1e-5 up to 1e16 (86 is
  // "86.0"), an exponent without sign or padding outside ("1e16", "1.5e-7");
  // null for a value that is not finite.
  void floating(double value);
  // A value that is already compact JSON text.
  void raw(std::string_view json_text);

  // Makes finish() fail; for values that cannot be written (a secret that
  // cannot be protected). The first error wins.
  void fail(Error error);
  bool failed() const { return error_.has_value(); }

  // Hands what is left to the sink; the first error of the sink or of fail().
  Result<void> finish();

  // Set by writers of records that hold secrets at rest (the store file).
  const SecretCodec* secrets = nullptr;

 private:
  void before_value();
  void after_value();

  std::string no_text_;
  std::string& out_;
  ValueSink* values_ = nullptr;
  ByteSink* sink_ = nullptr;
  std::size_t chunk_bytes_ = 0;
  bool need_comma_ = false;
  bool after_key_ = false;
  std::optional<Error> error_;
};

// `text` with each ill-formed UTF-8 byte replaced by U+FFFD, as the writer
// writes it.
std::string well_formed_utf8(std::string_view text);

// `text` as a JSON string, quotation marks included.
void append_quoted(std::string& out, std::string_view text);

}  // namespace velmora::json
