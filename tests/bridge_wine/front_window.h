#pragma once

// Makes the top-level window of a class Wine's foreground window, as a click
// on it makes it on a desktop. An application started a moment ago may not
// have its window yet, and may not be handed the foreground at the first
// asking: it is asked for up to a minute.

#include <windows.h>

#include <string>

inline HWND bring_window_to_front(const std::wstring& class_name) {
  for (int attempt = 0; attempt < 3000; ++attempt) {
    if (HWND window = FindWindowW(class_name.c_str(), nullptr)) {
      SetForegroundWindow(window);
      if (GetForegroundWindow() == window) return window;
    }
    Sleep(20);
  }
  return nullptr;
}
