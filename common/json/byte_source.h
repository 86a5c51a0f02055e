#pragma once

// Where the strict reader takes its bytes from: a text in memory, or a file
// read front to back through one 8,192-byte buffer (so that an older store of
// hundreds of MiB is never in memory). Positions are byte offsets while
// reading; only an error turns one into a line and column, by counting line
// feeds up to it (a file is opened again for that).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace velmora::json {

struct TextPosition {
  std::uint64_t line = 1;    // 1-based
  std::uint64_t column = 0;  // bytes since the line began; 0 before its first byte
};

class PositionResolver {
 public:
  virtual ~PositionResolver() = default;
  virtual TextPosition position_of(std::uint64_t offset) const = 0;
};

// " at line L column C"
std::string position_suffix(const TextPosition& position);

// Lines and columns of a text in memory.
class TextPositions final : public PositionResolver {
 public:
  explicit TextPositions(std::string_view text) : text_(text) {}
  TextPosition position_of(std::uint64_t offset) const override;

 private:
  std::string_view text_;
};

// A window of bytes that refills itself. `data`..`end` is the unread part of
// the current window; refill() moves to the next window and returns false at
// the end of the input.
class ByteSource : public PositionResolver {
 public:
  const char* data = nullptr;
  const char* end = nullptr;

  virtual bool refill() = 0;
  // Bytes consumed so far: the offset of `data` from the start of the input.
  std::uint64_t consumed() const {
    return window_offset_ + static_cast<std::uint64_t>(data - window_begin_);
  }
  // Set once refill() has reported the end of the input.
  bool exhausted() const { return exhausted_; }
  // The read error that ended the input early, if any.
  virtual std::optional<Error> read_error() const { return std::nullopt; }

 protected:
  const char* window_begin_ = nullptr;
  std::uint64_t window_offset_ = 0;
  bool exhausted_ = false;
};

class StringByteSource final : public ByteSource {
 public:
  explicit StringByteSource(std::string_view text);
  bool refill() override;
  TextPosition position_of(std::uint64_t offset) const override;

 private:
  std::string_view text_;
};

class FileByteSource final : public ByteSource {
 public:
  static constexpr std::size_t buffer_bytes = 8192;

  // The error carries the system's text.
  static Result<std::unique_ptr<FileByteSource>> open(const std::filesystem::path& path);

  bool refill() override;
  TextPosition position_of(std::uint64_t offset) const override;
  std::optional<Error> read_error() const override { return read_error_; }

 private:
  explicit FileByteSource(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
  std::ifstream stream_;
  char buffer_[buffer_bytes];
  std::optional<Error> read_error_;
};

}  // namespace velmora::json
