#include <windows.h>

#include <cstddef>

#include "common/line_reader.h"

namespace {

// Command lines carry Base64 JSON; this bounds a runaway writer, not a real one.
constexpr std::size_t kMaxCommandLineBytes = 16 * 1024 * 1024;
constexpr DWORD kReadChunkBytes = 8192;

void handle_line(const Result<std::string>& line) {
  // Commands are not dispatched yet; reading them keeps the writer's pipe
  // from filling up and end of input still ends the program.
  (void)line;
}

// Reads raw bytes through ReadFile: the line reader, not the C runtime's text
// mode, strips CR LF, so no byte is translated behind our back.
void read_commands_until_end_of_input() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return;  // started without stdin

  LineReader reader(kMaxCommandLineBytes);
  char buffer[kReadChunkBytes];
  for (;;) {
    DWORD read_bytes = 0;
    // A pipe reports its closed write end as a failure (ERROR_BROKEN_PIPE), a
    // file or console as a zero-byte read; both are end of input.
    if (!ReadFile(input, buffer, kReadChunkBytes, &read_bytes, nullptr) || read_bytes == 0) break;
    for (const Result<std::string>& line : reader.feed(std::string_view(buffer, read_bytes))) {
      handle_line(line);
    }
  }
  if (auto last = reader.finish()) handle_line(*last);
}

}  // namespace

int main() {
  read_commands_until_end_of_input();
  return 0;
}
