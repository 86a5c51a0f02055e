#pragma once

// Turns the bytes of standard input into command lines and runs each one:
// lines end at LF (a CR before it belongs to the terminator), are trimmed,
// and empty ones are skipped; a last line without LF still runs at the end.
// A command that throws is reported on standard error and only that command
// ends; an over-long line is dropped like a malformed one, except that an
// over-long paste is answered as a malformed paste (id 0).
//
// Thread: the standard-input reader thread only.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/line_reader.h"
#include "travik/line_sink.h"

namespace travik {

// Command lines carry Base64 JSON and paste texts; this bounds a runaway
// writer, not a real one.
inline constexpr std::size_t kMaxCommandLineBytes = 16 * 1024 * 1024;
// What an over-long paste line is run as: a paste without an id, which the
// dispatcher answers as a failed insertion.
std::string unreadable_paste_line();

class CommandReader {
 public:
  using Dispatch = std::function<void(std::string_view line)>;

  CommandReader(Dispatch dispatch, LineSink diagnostic, std::size_t max_line_bytes = kMaxCommandLineBytes);

  void feed(std::string_view bytes);
  // End of input.
  void finish();

 private:
  void run(std::string_view line);
  void dropped();
  void call(std::string_view command);

  Dispatch dispatch_;
  LineSink diagnostic_;
  LineReader reader_;
};

}  // namespace travik
