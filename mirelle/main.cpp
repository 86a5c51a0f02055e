#include <windows.h>

namespace {

// velmora closes mirelle's input once the whole text is written; the
// transaction starts only after that, so read to the end first.
void drain_standard_input() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return;  // started without stdin

  char buffer[8192];
  DWORD read_bytes = 0;
  // End of input is a broken pipe for a pipe, a zero-byte read for a file.
  while (ReadFile(input, buffer, sizeof buffer, &read_bytes, nullptr) && read_bytes > 0) {
  }
}

}  // namespace

int main() {
  drain_standard_input();
  return 0;
}
