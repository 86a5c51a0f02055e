/*
 * Records what a real window receives and injects input for it. Injected input reaches window_proc
 * only when the thread that created the window dispatches messages, so a test has to pump between
 * sending keys and reading the counts. window_proc finds its TestWindow through the window's user
 * data and fills the members the getters read, without a lock. activate() comes first, since it
 * also empties the records.
 */
#include "tests/travik/support/desktop.h"

#include "tests/helpers/child_process.h"

namespace travik::testing {
namespace {

using velmora::wine_testing::pump_for;

constexpr wchar_t kClassName[] = L"TravikTestWindow";

// Keys whose scan codes carry the extended prefix. Right Alt shares its base scan code with left
// Alt, and the arrows share theirs with the number pad, so the flag tells them apart.
bool is_extended(WORD vk) {
  switch (vk) {
    case VK_RMENU:
    case VK_RCONTROL:
    case VK_LEFT:
    case VK_RIGHT:
    case VK_UP:
    case VK_DOWN:
    case VK_DELETE:
    case VK_LWIN:
    case VK_RWIN:
      return true;
    default:
      return false;
  }
}

}  // namespace

TestWindow::TestWindow() {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = kClassName;
  // Fails for a second window because the class is still registered, which does no harm:
  // CreateWindowExW finds it by name.
  RegisterClassW(&window_class);
  menu_ = CreateMenu();
  AppendMenuW(menu_, MF_STRING, 1, L"&File");
  window_ = CreateWindowExW(0, kClassName, L"travik test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300, 200,
                            nullptr, menu_, GetModuleHandleW(nullptr), this);
}

TestWindow::~TestWindow() {
  if (window_ != nullptr) {
    // Detached first, so messages sent during DestroyWindow no longer touch this object. The menu
    // goes with its window.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

// Foreground changes may take effect late, so up to 100 attempts pump 20 ms each, about 2 seconds
// in all.
bool TestWindow::activate() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    ShowWindow(window_, SW_SHOW);
    SetForegroundWindow(window_);
    SetActiveWindow(window_);
    SetFocus(window_);
    pump_for(20);
    if (GetForegroundWindow() == window_ && GetFocus() == window_) {
      clear();
      return true;
    }
  }
  return false;
}

void TestWindow::clear() {
  keys_.clear();
  menu_activations_ = 0;
  mouse_buttons_ = 0;
}

// While Alt is held, keys arrive as WM_SYSKEYDOWN, so both forms count. Messages carry VK_MENU or
// VK_CONTROL, not the left or right code that was sent.
int TestWindow::presses_of(WPARAM vk) const {
  int count = 0;
  for (const KeyMessage& key : keys_) count += (key.vk == vk && (key.message == WM_KEYDOWN || key.message == WM_SYSKEYDOWN));
  return count;
}

int TestWindow::releases_of(WPARAM vk) const {
  int count = 0;
  for (const KeyMessage& key : keys_) count += (key.vk == vk && (key.message == WM_KEYUP || key.message == WM_SYSKEYUP));
  return count;
}

LRESULT CALLBACK TestWindow::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcW(window, message, wparam, lparam);
  }
  auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self != nullptr) {
    switch (message) {
      case WM_KEYDOWN:
      case WM_KEYUP:
      case WM_SYSKEYDOWN:
      case WM_SYSKEYUP:
        self->keys_.push_back(KeyMessage{message, wparam});
        break;  // DefWindowProc still decides about the menu
      case WM_LBUTTONDOWN:
      case WM_RBUTTONDOWN:
      case WM_MBUTTONDOWN:
      case WM_XBUTTONDOWN:
        ++self->mouse_buttons_;
        break;
      // The system uses the low four bits of wparam: 0xF103 & 0xFFF0 gives 0xF100, which is
      // SC_KEYMENU.
      case WM_SYSCOMMAND:
        // Counted, not run: the modal menu loop would swallow later keys.
        if ((wparam & 0xFFF0) == SC_KEYMENU) {
          ++self->menu_activations_;
          return 0;
        }
        break;
      default:
        break;
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// Sent as one batch so that no other input falls between the keys.
UINT send_keys(const std::vector<Key>& keys, ULONG_PTR extra_info) {
  std::vector<INPUT> inputs(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    inputs[i].type = INPUT_KEYBOARD;
    inputs[i].ki.wVk = keys[i].vk;
    inputs[i].ki.wScan = static_cast<WORD>(MapVirtualKeyW(keys[i].vk, MAPVK_VK_TO_VSC));
    inputs[i].ki.dwFlags = (keys[i].up ? KEYEVENTF_KEYUP : 0) | (is_extended(keys[i].vk) ? KEYEVENTF_EXTENDEDKEY : 0);
    inputs[i].ki.dwExtraInfo = extra_info;
  }
  return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

UINT send_keys(std::initializer_list<Key> keys, ULONG_PTR extra_info) {
  return send_keys(std::vector<Key>(keys), extra_info);
}

UINT send_mouse(DWORD flags, DWORD mouse_data) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dwFlags = flags;
  input.mi.mouseData = mouse_data;
  return SendInput(1, &input, sizeof(INPUT));
}

}  // namespace travik::testing
