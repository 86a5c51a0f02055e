/*
 * Feeds bytes to a reader window by window, from a text that is one single window or from a file
 * read in blocks. Reading tracks plain offsets; a line and column are worked out on demand by
 * counting line feeds again from the start of the input.
 */
#include "common/json/byte_source.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace velmora::json {

namespace {

// Counts line feeds in `bytes`, advancing `position` past them.
void advance_position(TextPosition& position, std::string_view bytes) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t line_feed = bytes.find('\n', start);
    if (line_feed == std::string_view::npos) break;
    ++position.line;
    position.column = 0;
    start = line_feed + 1;
  }
  position.column += bytes.size() - start;
}

std::string system_error_text(int error_number) {
  if (error_number == 0) return "the system did not report the error";
  return std::error_code(error_number, std::generic_category()).message() + " (os error " +
         std::to_string(error_number) + ")";
}

}  // namespace

std::string position_suffix(const TextPosition& position) {
  return " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

TextPosition TextPositions::position_of(std::uint64_t offset) const {
  TextPosition position;
  advance_position(position, text_.substr(0, std::min<std::uint64_t>(offset, text_.size())));
  return position;
}

StringByteSource::StringByteSource(std::string_view text) : text_(text) {
  // The window points into the caller's text, which must outlive this source.
  data = text_.data();
  end = text_.data() + text_.size();
  window_begin_ = data;
}

bool StringByteSource::refill() {
  exhausted_ = true;
  return false;
}

TextPosition StringByteSource::position_of(std::uint64_t offset) const {
  return TextPositions(text_).position_of(offset);
}

Result<std::unique_ptr<FileByteSource>> FileByteSource::open(const std::filesystem::path& path) {
  std::unique_ptr<FileByteSource> source(new FileByteSource(path));
  // Our own window is the only buffer: the stream's would copy every byte twice.
  source->stream_.rdbuf()->pubsetbuf(nullptr, 0);
  // Cleared first, so that an error number left by an earlier call is not reported as the reason
  // for this failure.
  errno = 0;
  source->stream_.open(path, std::ios::binary);
  if (!source->stream_.is_open()) {
    return make_error(ErrorCode::io_failed, system_error_text(errno));
  }
  // An empty window: consumed() is 0 and the first byte needs a refill(). The pointers lead into
  // the object itself, which stays in place on the heap while the unique_ptr moves.
  source->data = source->end = source->window_begin_ = source->buffer_;
  return source;
}

bool FileByteSource::refill() {
  if (exhausted_) return false;
  // Must run before the pointers are reset, as it counts the outgoing window. For a file of 10,000
  // bytes the offset goes 0, 8192, then 10,000 at the refill that finds the end.
  window_offset_ += static_cast<std::uint64_t>(end - window_begin_);
  errno = 0;
  stream_.read(buffer_, static_cast<std::streamsize>(buffer_bytes));
  const auto got = static_cast<std::size_t>(stream_.gcount());
  // A short last block also sets the stream's fail and end flags, so bad() is what tells a real
  // read error from a normal end.
  if (stream_.bad()) read_error_ = make_error(ErrorCode::io_failed, system_error_text(errno));
  window_begin_ = data = buffer_;
  end = buffer_ + got;
  if (got == 0) {
    exhausted_ = true;
    return false;
  }
  return true;
}

TextPosition FileByteSource::position_of(std::uint64_t offset) const {
  TextPosition position;
  std::ifstream again(path_, std::ios::binary);
  char chunk[buffer_bytes];
  std::uint64_t left = offset;
  while (left > 0 && again) {
    again.read(chunk, static_cast<std::streamsize>(std::min<std::uint64_t>(left, sizeof chunk)));
    const auto got = static_cast<std::size_t>(again.gcount());
    if (got == 0) break;
    advance_position(position, std::string_view(chunk, got));
    left -= got;
  }
  return position;
}

}  // namespace velmora::json
