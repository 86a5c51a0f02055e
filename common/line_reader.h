#pragma once

// Splits a byte stream into lines, whatever the chunk boundaries of the reads.
//
// Contract:
// - A line ends at LF; a CR directly before that LF belongs to the terminator
//   too, even when the CR and the LF arrive in different chunks. Any other CR
//   is data. Lines are returned without their terminator, bytes unchanged
//   (no text decoding here).
// - Bytes after the last LF are held until more bytes arrive; finish() hands
//   them out as a last line (a CR there is data: no LF follows it).
// - A line longer than max_line_bytes (terminator excluded) is reported once,
//   as an ErrorCode::line_too_long entry, as soon as it exceeds the limit; its
//   remaining bytes up to the next LF are dropped, not buffered, and reading
//   resumes with the line after it. Memory stays bounded by the limit plus
//   the chunk being fed.
// - Entries come out in stream order. Not thread-safe: one reader per stream.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

class LineReader {
 public:
  explicit LineReader(std::size_t max_line_bytes);

  // Every line (or over-long line error) that this chunk completes.
  [[nodiscard]] std::vector<Result<std::string>> feed(std::string_view bytes);

  // End of stream: the unterminated last line, if any. The reader is then
  // empty and may read a new stream.
  [[nodiscard]] std::optional<Result<std::string>> finish();

  std::size_t max_line_bytes() const { return max_line_bytes_; }
  // The first bytes (at most kOverlongStartBytes) of the line last reported
  // as too long, so that a reader can still tell what kind of line it was.
  static constexpr std::size_t kOverlongStartBytes = 64;
  const std::string& overlong_start() const { return overlong_start_; }

 private:
  void take_partial(std::string_view bytes, std::vector<Result<std::string>>& out);
  void take_line_end(std::string_view bytes, std::vector<Result<std::string>>& out);
  Error too_long() const;
  void keep_overlong_start(std::string_view bytes);

  std::size_t max_line_bytes_;
  std::string pending_;
  // Set once the current line has been reported as too long; cleared by its LF.
  bool discarding_ = false;
  std::string overlong_start_;
};
