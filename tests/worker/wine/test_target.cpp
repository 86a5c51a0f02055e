// worker_test_target.exe: the other programs of a clipboard transaction.
//
//   target <mode> [after-read-event]
//       A visible window that takes the foreground and, on the paste chord,
//       reads the clipboard: at-once, late (300 ms), too-late (1400 ms, after
//       the worker stopped waiting), after-<ms> (that many ms later), twice
//       (two reads at once), ansi (CF_TEXT only), never. Prints "hwnd <n>", then "key <down|up> <vk> <extra>"
//       for each key and "read <format> <hex>" for each read. Sets the named
//       event after its reads. Ends when its standard input closes.
//   edit <text> <caret>
//       A window with a focused Edit control holding text, caret placed.
//   read-only-edit <text> <caret>
//       The same with a read-only Edit (ES_READONLY).
//   interloper <action> [argument]
//       Waits until the worker's window owns the clipboard, then: take TEXT
//       (writes its own text), read (reads the text: a clipboard history
//       tool), read-no-window (the same with the clipboard opened without a
//       window, so the reader cannot be told), cancel EVENT (sets the worker's cancel event). Or take-on EVENT
//       TEXT: waits for EVENT, then takes the clipboard. Prints "ready" first
//       and a line for what it did.

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::wstring g_mode;
std::wstring g_after_read_event;
HWND g_window = nullptr;
constexpr UINT_PTR kLateTimer = 1;

void print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string hex_of(const void* data, SIZE_T size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (SIZE_T i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

bool open_clipboard(HWND owner) {
  // Another program may hold the clipboard for a moment; wait for it, within a bound.
  const ULONGLONG deadline = GetTickCount64() + 1000;
  while (GetTickCount64() < deadline) {
    if (OpenClipboard(owner)) return true;
    Sleep(5);
  }
  return false;
}

void read_clipboard(UINT format) {
  if (!open_clipboard(g_window)) {
    print("read-failed open");
    return;
  }
  HANDLE data = GetClipboardData(format);
  const void* bytes = data ? GlobalLock(data) : nullptr;
  if (bytes) {
    print("read " + std::to_string(format) + " " + hex_of(bytes, GlobalSize(data)));
    GlobalUnlock(data);
  } else {
    print("read-failed " + std::to_string(format));
  }
  CloseClipboard();
}

void signal_after_read() {
  if (g_after_read_event.empty()) return;
  if (HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, g_after_read_event.c_str())) {
    SetEvent(event);
    CloseHandle(event);
  }
}

void on_paste_chord() {
  if (g_mode == L"at-once") {
    read_clipboard(CF_UNICODETEXT);
    signal_after_read();
  } else if (g_mode == L"twice") {
    read_clipboard(CF_UNICODETEXT);
    read_clipboard(CF_UNICODETEXT);
    signal_after_read();
  } else if (g_mode == L"ansi") {
    read_clipboard(CF_TEXT);
    signal_after_read();
  } else if (g_mode == L"late") {
    SetTimer(g_window, kLateTimer, 300, nullptr);
  } else if (g_mode == L"too-late") {
    SetTimer(g_window, kLateTimer, 1400, nullptr);
  } else if (g_mode.rfind(L"after-", 0) == 0) {
    SetTimer(g_window, kLateTimer, static_cast<UINT>(_wtoi(g_mode.c_str() + 6)), nullptr);
  }
}

LRESULT CALLBACK target_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_KEYDOWN:
    case WM_KEYUP: {
      char extra[32];
      std::snprintf(extra, sizeof extra, "%llx", static_cast<unsigned long long>(GetMessageExtraInfo()));
      print(std::string("key ") + (message == WM_KEYDOWN ? "down " : "up ") + std::to_string(wparam) + " " +
            extra);
      if (message == WM_KEYDOWN && wparam == 'V' && (GetKeyState(VK_CONTROL) & 0x8000)) on_paste_chord();
      return 0;
    }
    case WM_TIMER:
      KillTimer(window, kLateTimer);
      read_clipboard(CF_UNICODETEXT);
      signal_after_read();
      return 0;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// The harness ends a target by closing its standard input.
void close_on_end_of_input(HWND window) {
  std::thread([window] {
    char buffer[256];
    DWORD got = 0;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
    PostMessageW(window, WM_CLOSE, 0, 0);
  }).detach();
}

HWND create_foreground_window(const wchar_t* title) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = target_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"VelmoraWorkerTestTarget";
  RegisterClassW(&window_class);
  HWND window = CreateWindowExW(0, window_class.lpszClassName, title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10,
                                300, 200, nullptr, nullptr, window_class.hInstance, nullptr);
  ShowWindow(window, SW_SHOW);
  SetForegroundWindow(window);
  SetFocus(window);
  return window;
}

int run_message_loop() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

void wait_until_foreground(HWND window) {
  for (int i = 0; i < 200 && GetForegroundWindow() != window; ++i) {
    SetForegroundWindow(window);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    Sleep(10);
  }
}

int run_target(int argc, wchar_t** argv) {
  g_mode = argc > 2 ? argv[2] : L"never";
  g_after_read_event = argc > 3 ? argv[3] : L"";
  g_window = create_foreground_window(L"worker test target");
  wait_until_foreground(g_window);
  print("hwnd " + std::to_string(reinterpret_cast<std::uintptr_t>(g_window)));
  close_on_end_of_input(g_window);
  return run_message_loop();
}

int run_edit(int argc, wchar_t** argv, DWORD edit_style) {
  const std::wstring text = argc > 2 ? argv[2] : L"";
  const int caret = argc > 3 ? _wtoi(argv[3]) : 0;
  g_window = create_foreground_window(L"worker test edit");
  HWND edit = CreateWindowExW(0, L"EDIT", text.c_str(), WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL | edit_style, 5, 5, 250, 30,
                              g_window, nullptr, GetModuleHandleW(nullptr), nullptr);
  wait_until_foreground(g_window);
  SetFocus(edit);
  SendMessageW(edit, EM_SETSEL, caret, caret);
  print("hwnd " + std::to_string(reinterpret_cast<std::uintptr_t>(g_window)) + " edit " +
        std::to_string(reinterpret_cast<std::uintptr_t>(edit)));
  close_on_end_of_input(g_window);
  return run_message_loop();
}

bool worker_owns_clipboard() {
  HWND owner = GetClipboardOwner();
  wchar_t name[64] = {};
  return owner && GetClassNameW(owner, name, 64) > 0 && std::wstring(name) == L"VelmoraMirelleV1";
}

void take_clipboard(HWND window, const std::wstring& text) {
  if (!open_clipboard(window)) {
    print("take-failed");
    return;
  }
  EmptyClipboard();
  const SIZE_T size = (text.size() + 1) * sizeof(wchar_t);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  std::memcpy(GlobalLock(block), text.c_str(), size);
  GlobalUnlock(block);
  SetClipboardData(CF_UNICODETEXT, block);
  CloseClipboard();
  print("took");
}

int run_interloper(int argc, wchar_t** argv) {
  const std::wstring action = argc > 2 ? argv[2] : L"";
  const std::wstring argument = argc > 3 ? argv[3] : L"";
  HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  print("ready");
  if (action == L"take-on") {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, argument.c_str());
    if (!event || WaitForSingleObject(event, 10000) != WAIT_OBJECT_0) {
      print("event-missing");
      return 1;
    }
    take_clipboard(window, argc > 4 ? argv[4] : L"");
    return 0;
  }
  const DWORD until = GetTickCount() + 10000;
  while (!worker_owns_clipboard()) {
    if (GetTickCount() > until) {
      print("never-published");
      return 1;
    }
    Sleep(1);
  }
  if (action == L"take") {
    take_clipboard(window, argument);
  } else if (action == L"read" || action == L"read-no-window") {
    g_window = action == L"read" ? window : nullptr;
    read_clipboard(CF_UNICODETEXT);
  } else if (action == L"cancel") {
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, argument.c_str());
    print(event && SetEvent(event) ? "cancelled" : "cancel-failed");
  }
  return 0;
}

}  // namespace

// Stays until the harness closes standard input, like the windowed roles.
int after_end_of_input(int code) {
  char buffer[256];
  DWORD got = 0;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
  }
  return code;
}

int wmain(int argc, wchar_t** argv) {
  const std::wstring role = argc > 1 ? argv[1] : L"";
  if (role == L"target") return run_target(argc, argv);
  if (role == L"edit") return run_edit(argc, argv, 0);
  if (role == L"read-only-edit") return run_edit(argc, argv, ES_READONLY);
  if (role == L"interloper") return after_end_of_input(run_interloper(argc, argv));
  std::fputs("usage: worker_test_target target|edit|read-only-edit|interloper ...\n", stderr);
  return 2;
}
