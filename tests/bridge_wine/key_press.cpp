// Injects keys like a keyboard driver (no tag): each argument is a virtual
// key in decimal followed by "d" (down) or "u" (up), all in one SendInput.
#include <windows.h>

#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  std::vector<INPUT> inputs;
  for (int i = 1; i < argc; ++i) {
    char* end = nullptr;
    const unsigned long vk = std::strtoul(argv[i], &end, 10);
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = static_cast<WORD>(vk);
    input.ki.dwFlags = (end != nullptr && *end == 'u') ? KEYEVENTF_KEYUP : 0;
    if (vk == VK_RMENU || vk == VK_RCONTROL) input.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
    inputs.push_back(input);
  }
  const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  return sent == inputs.size() ? 0 : 1;
}
