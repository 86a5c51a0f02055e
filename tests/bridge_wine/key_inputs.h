#pragma once

// Keys as a keyboard driver sends them (no tag in the extra information):
// each word is a virtual key in decimal followed by "d" (down) or "u" (up).

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

inline std::vector<INPUT> key_inputs(const std::vector<std::string>& words) {
  std::vector<INPUT> inputs;
  for (const std::string& word : words) {
    char* end = nullptr;
    const unsigned long vk = std::strtoul(word.c_str(), &end, 10);
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = static_cast<WORD>(vk);
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(static_cast<UINT>(vk), MAPVK_VK_TO_VSC));
    input.ki.dwFlags = (end != nullptr && *end == 'u') ? KEYEVENTF_KEYUP : 0;
    if (vk == VK_RMENU || vk == VK_RCONTROL) input.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
    inputs.push_back(input);
  }
  return inputs;
}

inline UINT send_keys(const std::vector<std::string>& words) {
  std::vector<INPUT> inputs = key_inputs(words);
  if (inputs.empty()) return 0;
  return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}
