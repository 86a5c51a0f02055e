#pragma once

// The desktop side of the end-to-end tests: a foreground test window with a
// menu bar that records the key messages it receives and every menu
// activation (a lone Alt tap makes DefWindowProc send SC_KEYMENU), and
// SendInput helpers that inject like a keyboard or mouse driver (no tag) or
// as travik itself (its own tag).

#include <windows.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace travik::testing {

struct KeyMessage {
  UINT message = 0;  // WM_KEYDOWN, WM_KEYUP, WM_SYSKEYDOWN, WM_SYSKEYUP
  WPARAM vk = 0;
};

class TestWindow {
 public:
  TestWindow();
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  HWND handle() const { return window_; }
  // Brings the window to the front with the keyboard focus; false when the
  // desktop would not give it.
  bool activate();

  void clear();
  const std::vector<KeyMessage>& keys() const { return keys_; }
  // Key-down messages for vk (press and repeats).
  int presses_of(WPARAM vk) const;
  int releases_of(WPARAM vk) const;
  int menu_activations() const { return menu_activations_; }
  int mouse_buttons_seen() const { return mouse_buttons_; }

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  HWND window_ = nullptr;
  HMENU menu_ = nullptr;
  std::vector<KeyMessage> keys_;
  int menu_activations_ = 0;
  int mouse_buttons_ = 0;
};

struct Key {
  WORD vk;
  bool up;
};

inline constexpr ULONG_PTR kTravikTag = 0x48544B59;

// One SendInput call for the keys; returns the accepted count.
UINT send_keys(std::initializer_list<Key> keys, ULONG_PTR extra_info = 0);
UINT send_keys(const std::vector<Key>& keys, ULONG_PTR extra_info = 0);
// One mouse button edge (MOUSEEVENTF_* flag, with mouseData for X buttons).
UINT send_mouse(DWORD flags, DWORD mouse_data = 0);

}  // namespace travik::testing
