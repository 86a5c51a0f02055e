// Injects keys like a keyboard driver (no tag), all in one SendInput: each
// argument is a virtual key in decimal followed by "d" (down) or "u" (up).
#include "key_inputs.h"

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  return send_keys(words) == words.size() ? 0 : 1;
}
