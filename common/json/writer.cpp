/*
 * Writes JSON text call by call into a string, or forwards the same calls to a ValueSink, in which
 * case no text or comma state is touched. For text, each value runs between before_value() and
 * after_value(), which share two flags that decide where commas go. With a ByteSink, after_value()
 * also hands over full chunks, and finish() must follow the last value to deliver the rest. It
 * does not flush a BufferedByteSink, whose own flush() has to come after it. The first error is
 * kept, and later chunks are dropped.
 */
#include "common/json/writer.h"

#include <charconv>
#include <cmath>

namespace velmora::json {

namespace {

// Length of the well-formed UTF-8 sequence at `at`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  // char may be signed; the range checks below need values from 0 to 255.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  // Bounds for the second byte only. Some lead bytes narrow them, to shut out longer encodings of
  // characters that fit in fewer bytes, surrogates and values past the Unicode range.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only encode ASCII in two bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The first character that needs three bytes, U+0800, is E0 A0 80.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // Likewise U+10000, the first that needs four bytes, is F0 90 80 80.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must precede the reads below: a sequence cut off by the end of the text counts as ill-formed.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

// Advances a single byte after an ill-formed one, so a cut-off E2 82 gives two replacement
// characters. The bytes 61 C3 A9 FF become 61 C3 A9 EF BF BD.
std::string well_formed_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out.push_back(text[i]);
    } else if (const std::size_t length = utf8_sequence_length(text, i); length > 0) {
      out.append(text.substr(i, length));
      i += length - 1;
    } else {
      out.append("\xEF\xBF\xBD");
    }
  }
  return out;
}

// Texts read from JSON are valid UTF-8; texts from elsewhere (the system, a
// file name) may not be. Written raw, such bytes would make the whole file
// unreadable for the strict reader, so each ill-formed byte becomes U+FFFD.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the bytes not yet copied. Unchanged bytes are appended in one piece when an escape or
  // the end is reached: for ab"c, "ab" is copied at the quotation mark, `run` becomes 3, and "c"
  // follows after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\') continue;
    if (byte >= 0x80) {
      if (const std::size_t length = utf8_sequence_length(text, i); length > 0) {
        // `run` stays put, so the whole sequence is copied with its neighbours; the loop adds the
        // last step.
        i += length - 1;
        continue;
      }
    }
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (byte) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (byte >= 0x80) {
          out.append("\xEF\xBF\xBD");
        } else {
          const char escape[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
          out.append(escape, sizeof escape);
        }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

// A value after a key needs no comma, since key() has already written it. In [1,2] the bracket
// clears need_comma_, 1 sets it, and 2 therefore writes the comma first.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
  } else if (need_comma_) {
    out_.push_back(',');
  }
}

void Writer::after_value() {
  need_comma_ = true;
  // Checked only after a whole value, so a chunk can be larger than chunk_bytes_.
  if (sink_ != nullptr && out_.size() >= chunk_bytes_) {
    if (!error_.has_value()) {
      Result<void> written = sink_->write(out_);
      if (!written.has_value()) error_ = std::move(written).error();
    }
    // Cleared even after an error, so the buffer does not keep growing while the caller writes on.
    out_.clear();
  }
}

void Writer::begin_object() {
  if (values_ != nullptr) return values_->begin_object();
  before_value();
  out_.push_back('{');
  need_comma_ = false;
}

void Writer::end_object() {
  if (values_ != nullptr) return values_->end_object();
  out_.push_back('}');
  // Sets need_comma_ for the next sibling, which is why no flag per nesting level has to be saved.
  after_value();
}

void Writer::begin_array() {
  if (values_ != nullptr) return values_->begin_array();
  before_value();
  out_.push_back('[');
  need_comma_ = false;
}

void Writer::end_array() {
  if (values_ != nullptr) return values_->end_array();
  out_.push_back(']');
  after_value();
}

void Writer::key(std::string_view name) {
  if (values_ != nullptr) return values_->key(name);
  if (need_comma_) out_.push_back(',');
  append_quoted(out_, name);
  out_.push_back(':');
  after_key_ = true;
  need_comma_ = false;
}

void Writer::string(std::string_view text) {
  if (values_ != nullptr) return values_->string(text);
  before_value();
  append_quoted(out_, text);
  after_value();
}

void Writer::boolean(bool value) {
  if (values_ != nullptr) return values_->boolean(value);
  before_value();
  out_.append(value ? "true" : "false");
  after_value();
}

void Writer::null() {
  if (values_ != nullptr) return values_->null();
  before_value();
  out_.append("null");
  after_value();
}

void Writer::integer(std::int64_t value) {
  if (values_ != nullptr) return values_->integer(value);
  before_value();
  // The longest results, such as -9223372036854775808, have 20 characters.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
  after_value();
}

void Writer::unsigned_integer(std::uint64_t value) {
  if (values_ != nullptr) return values_->unsigned_integer(value);
  before_value();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
  after_value();
}

void Writer::floating(double value) {
  // Tested before forwarding, because a ValueSink is promised finite numbers only.
  if (!std::isfinite(value)) {
    null();
    return;
  }
  if (values_ != nullptr) return values_->floating(value);
  before_value();
  char buffer[64];
  const double magnitude = std::fabs(value);
  // Zero is named separately as it lies below 1e-5; negative zero comes out as "-0.0".
  const bool plain = magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16);
  const char* end = std::to_chars(buffer, buffer + sizeof buffer, value,
                                  plain ? std::chars_format::fixed : std::chars_format::scientific)
                        .ptr;
  const std::string_view number(buffer, static_cast<std::size_t>(end - buffer));
  if (plain) {
    out_.append(number);
    // Keeps a whole number recognizable as floating-point: 86 is printed as "86" and becomes
    // "86.0".
    if (number.find('.') == std::string_view::npos) out_.append(".0");
  } else {
    // to_chars writes "1e+16" and "1.5e-07".
    const std::size_t e = number.find('e');
    out_.append(number.substr(0, e + 1));
    std::string_view exponent = number.substr(e + 1);
    // Keeps a minus, drops a plus, then strips padding zeros: "1.5e-07" becomes "1.5e-7" and
    // "1e+16" becomes "1e16".
    if (exponent.front() == '-') out_.push_back('-');
    if (exponent.front() == '+' || exponent.front() == '-') exponent.remove_prefix(1);
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    out_.append(exponent);
  }
  after_value();
}

// The text is neither checked nor escaped; it has to be exactly one JSON value for the output to
// stay valid.
void Writer::raw(std::string_view json_text) {
  if (values_ != nullptr) return values_->raw(json_text);
  before_value();
  out_.append(json_text);
  after_value();
}

void Writer::fail(Error error) {
  if (!error_.has_value()) error_ = std::move(error);
}

Result<void> Writer::finish() {
  if (sink_ != nullptr && !error_.has_value() && !out_.empty()) {
    Result<void> written = sink_->write(out_);
    if (!written.has_value()) error_ = std::move(written).error();
  }
  // Without a sink the text stays in the caller's string, even when an error is returned.
  if (sink_ != nullptr) out_.clear();
  if (error_.has_value()) return *error_;
  return {};
}

// `capacity` must be at least 1; with 0, write() could take no bytes and would not end.
BufferedByteSink::BufferedByteSink(std::size_t capacity, Out out) : capacity_(capacity), out_(std::move(out)) {
  buffer_.reserve(capacity_);
}

// With capacity 8 and 5 bytes pending, writing 14 takes 3 and flushes, takes 8 and flushes, and
// leaves 3 pending. On a failure the rest of `bytes` is not taken.
Result<void> BufferedByteSink::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t taken = std::min(capacity_ - buffer_.size(), bytes.size());
    buffer_.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
    if (buffer_.size() == capacity_) {
      if (auto flushed = flush(); !flushed.has_value()) return flushed;
    }
  }
  return {};
}

Result<void> BufferedByteSink::flush() {
  if (buffer_.empty()) return {};
  auto written = out_(buffer_);
  // Cleared whether or not `out_` succeeded, so write() always finds room afterwards and no piece
  // is handed over twice.
  buffer_.clear();
  return written;
}

}  // namespace velmora::json
