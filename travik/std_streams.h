#pragma once

// travik's standard streams as the protocol needs them: raw bytes in, and
// every line out in one write with the text-mode terminator CR LF, so a line
// is never split by another writer and nothing is held in a buffer.

#include <functional>
#include <string_view>

namespace travik {

void write_stdout_line(std::string_view line);
void write_stderr_line(std::string_view line);

// Reads standard input to its end, handing every chunk to `feed`; returns at
// end of input or on a read error.
void read_standard_input(const std::function<void(std::string_view chunk)>& feed);

}  // namespace travik
