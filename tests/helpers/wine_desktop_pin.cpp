// wine_desktop_pin.exe: keeps Wine's desktop alive for a whole test run
// (scripts/with-wine holds it around every run of the Wine tests).
//
// wineserver closes the desktop one second after its last user leaves, and
// explorer.exe quits; the next program that needs a window starts it again,
// and the new explorer inherits that program's Unix output, which is a test's
// pipe to ctest: ctest then waits for it to close until the test times out.
// A hidden window held from the start of the run, by a process whose output
// goes to /dev/null, keeps the desktop from ever being empty.
//
//   wine_desktop_pin --hold FILE   hold the desktop (started in the background);
//                                  FILE is created once the window exists, so
//                                  the starting shell can wait without Wine
//   wine_desktop_pin --quit        end the holder

#include <windows.h>

#include <string>

namespace {

constexpr wchar_t kClass[] = L"VelmoraWorkerDesktopPin";

LRESULT CALLBACK pin_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CLOSE) return 0;  // only --quit ends it
  if (message == WM_APP) {
    DestroyWindow(window);
    return 0;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"--quit") {
    if (HWND pin = FindWindowW(kClass, nullptr)) PostMessageW(pin, WM_APP, 0, 0);
    return 0;
  }
  if (mode != L"--hold" || argc < 3) return 2;
  const bool already_held = FindWindowW(kClass, nullptr) != nullptr;
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = pin_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = kClass;
  RegisterClassW(&window_class);
  // Top-level but never shown: a desktop user that takes no focus.
  if (!already_held) {
    CreateWindowExW(WS_EX_TOOLWINDOW, kClass, L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, window_class.hInstance,
                    nullptr);
  }
  CloseHandle(CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (already_held) return 0;  // one holder is enough
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}
