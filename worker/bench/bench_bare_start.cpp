// bench_bare_start.exe: the floor under the worker's start. It imports the
// same DLLs as mirelle.exe, makes a message-only window, opens and closes the
// clipboard with it, writes one line and ends; bench_worker_transaction times
// CreateProcess to that line beside the worker's own figures.

#include <windows.h>
#include <oleauto.h>

#include <cstdio>

int wmain() {
  // One call into each DLL the worker imports, so that the loader maps them all.
  SysFreeString(nullptr);                  // OLEAUT32
  (void)CoGetCurrentProcess();             // ole32
  (void)GetStockObject(DEFAULT_GUI_FONT);  // GDI32
  HKEY none = nullptr;
  (void)RegCloseKey(none);                 // ADVAPI32
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"VelmoraBenchBareStart";
  RegisterClassW(&window_class);
  HWND window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                window_class.hInstance, nullptr);
  if (window == nullptr || !OpenClipboard(window)) return 1;
  CloseClipboard();
  std::printf("ready\n");
  std::fflush(stdout);
  DestroyWindow(window);
  return 0;
}
