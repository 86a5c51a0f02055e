#include "travik/std_streams.h"

#include <windows.h>

#include <string>

namespace travik {
namespace {

void write_all(DWORD which, std::string_view bytes) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) || written == 0) {
      return;  // the reader is gone; nothing to do about a broken pipe
    }
    bytes.remove_prefix(written);
  }
}

void write_line(DWORD which, std::string_view line) {
  std::string bytes;
  bytes.reserve(line.size() + 2);
  bytes.append(line);
  bytes.append("\r\n");
  write_all(which, bytes);
}

}  // namespace

void write_stdout_line(std::string_view line) { write_line(STD_OUTPUT_HANDLE, line); }

void write_stderr_line(std::string_view line) { write_line(STD_ERROR_HANDLE, line); }

void read_standard_input(const std::function<void(std::string_view chunk)>& feed) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return;  // started without stdin
  char buffer[8192];
  for (;;) {
    DWORD read_bytes = 0;
    // A pipe reports its closed write end as a failure (ERROR_BROKEN_PIPE), a
    // file or console as a zero-byte read; both are end of input.
    if (!ReadFile(input, buffer, sizeof buffer, &read_bytes, nullptr) || read_bytes == 0) return;
    feed(std::string_view(buffer, read_bytes));
  }
}

}  // namespace travik
