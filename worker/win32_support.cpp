#include "worker/win32_support.h"

#include <chrono>
#include <cstring>
#include <vector>

namespace mirelle {
namespace {
constexpr DWORD kWakeMask = QS_ALLINPUT | QS_TOUCH | QS_POINTER;
constexpr DWORD kMaxImagePath = 32768;

void dispatch_waiting_messages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace

std::int64_t steady_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void pump_messages(std::uint32_t slice_ms) {
  MsgWaitForMultipleObjectsEx(0, nullptr, slice_ms, kWakeMask, MWMO_INPUTAVAILABLE);
  dispatch_waiting_messages();
}

void pump_messages_until_signalled(HANDLE handle, std::uint32_t slice_ms) {
  MsgWaitForMultipleObjectsEx(1, &handle, slice_ms, kWakeMask, MWMO_INPUTAVAILABLE);
  dispatch_waiting_messages();
}

void wait_pumping_ms(std::uint32_t duration_ms) {
  const std::int64_t until = steady_now_ms() + duration_ms;
  while (steady_now_ms() < until) pump_messages(1);
}

void connect_window_system() {
  if (HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    GetModuleHandleW(nullptr), nullptr)) {
    DestroyWindow(window);
  }
}

std::wstring process_image_path(DWORD process_id) {
  if (process_id == 0) return {};
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (!process) return {};
  std::vector<wchar_t> buffer(kMaxImagePath);
  DWORD size = kMaxImagePath;
  const BOOL ok = QueryFullProcessImageNameW(process, 0, buffer.data(), &size);
  CloseHandle(process);
  if (!ok) return {};
  return std::wstring(buffer.data(), size);
}

std::wstring utf8_to_wide(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > 0x7FFFFFFF) return {};
  const int length = static_cast<int>(bytes.size());
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), length, nullptr, 0);
  if (units <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), length, wide.data(), units) !=
      units) {
    return {};
  }
  return wide;
}

std::string to_utf8(std::wstring_view text) {
  if (text.empty() || text.size() > 0x7FFFFFFF) return {};
  const int length = static_cast<int>(text.size());
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), bytes, nullptr, nullptr) !=
      bytes) {
    return {};
  }
  return out;
}

HGLOBAL copy_to_global_memory(const void* bytes, SIZE_T size) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  if (!block) return nullptr;
  void* target = GlobalLock(block);
  if (!target) {
    GlobalFree(block);
    return nullptr;
  }
  if (size != 0) std::memcpy(target, bytes, size);
  GlobalUnlock(block);
  return block;
}

}  // namespace mirelle
