/*
 * Gives test processes a clipboard of their own and the tools to fill, read and check it, also
 * from a second process. enter_private_test_desktop must come first: the seeding and reading
 * helpers act on the clipboard of whatever station the process is in, and launch_fixture_reader
 * builds the child's desktop name from that station. A launched reader ends up in
 * run_fixture_reader, and its exit code comes back through wait_for_fixture_reader. Clipboard
 * memory belongs to the helper until SetClipboardData succeeds and to the system from then on.
 */
#include "worker/private_desktop.h"

#include <cstring>
#include <vector>

#include "worker/win32_support.h"

namespace mirelle {
namespace {

constexpr wchar_t kTestLockName[] = L"Local\\VelmoraClipboardPrivateTests";
constexpr wchar_t kTestDesktopName[] = L"broker-test";
constexpr DWORD kTestLockWaitMs = 30000;
// Room for the longest extended path Windows allows, so the module path is not cut short.
constexpr DWORD kModulePathUnits = 32768;
// Counted in bytes, as GetUserObjectInformationW expects; the buffer made from it holds 512
// wchar_t.
constexpr DWORD kStationNameBytes = 1024;
constexpr int kBitmapWidth = 4;
constexpr int kBitmapHeight = 2;

// Created once per process, never released: the lock ends with the process,
// which the next test process then sees as an abandoned (= acquired) mutex.
HANDLE test_lock() {
  // Created without initial ownership, so the process holds the lock only after the wait in
  // enter_private_test_desktop.
  static HANDLE lock = CreateMutexW(nullptr, FALSE, kTestLockName);
  return lock;
}

// Seeding and reading share this header so their bytes compare directly. A row is 4 pixels of 4
// bytes, 16 in all and already aligned to 4, so two rows fill the 32-byte arrays exactly.
BITMAPINFOHEADER test_bitmap_header() {
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = kBitmapWidth;
  header.biHeight = kBitmapHeight;  // bottom-up
  header.biPlanes = 1;
  header.biBitCount = 32;
  header.biCompression = BI_RGB;
  return header;
}

// Owns clipboard memory until SetClipboardData takes it.
struct OwnedGlobal {
  HGLOBAL handle = nullptr;
  ~OwnedGlobal() {
    if (handle) GlobalFree(handle);
  }
  // Call this only once the system has accepted the block; afterwards the destructor finds null
  // and frees nothing.
  HGLOBAL release() {
    HGLOBAL taken = handle;
    handle = nullptr;
    return taken;
  }
};

}  // namespace

// The handle stays the clipboard's property, so it is unlocked here but not freed, and it must not
// be used after the clipboard is closed.
bool format_holds_reader_payload(UINT format) {
  HANDLE data = GetClipboardData(format);
  if (!data) return false;
  const void* locked = GlobalLock(data);
  if (!locked) return false;
  const SIZE_T size = GlobalSize(data);
  bool matches = false;
  if (format == CF_TEXT) {
    const auto* bytes = static_cast<const char*>(locked);
    // GlobalSize can report more than was asked for, and foreign data may lack a terminator, so
    // the search for the zero stops at the block's end. An 18-byte block with the payload and its
    // zero gives length 17 and matches.
    const std::size_t length = strnlen(bytes, size);
    matches = std::string_view(bytes, length) == kReaderPayloadAnsi;
  } else {
    const auto* units = static_cast<const wchar_t*>(locked);
    const std::size_t length = wcsnlen(units, size / sizeof(wchar_t));
    matches = std::wstring_view(units, length) == kReaderPayload;
  }
  GlobalUnlock(data);
  return matches;
}

HDESK enter_private_test_desktop() {
  HANDLE lock = test_lock();
  if (!lock) throw "test isolation mutex";
  const DWORD waited = WaitForSingleObject(lock, kTestLockWaitMs);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) throw "test isolation wait";

  HWINSTA station = CreateWindowStationW(nullptr, 0, GENERIC_ALL, nullptr);
  // Checked before the switch, so a station that fails the test is never entered.
  if (!station || !station_is_private(station)) throw "fixture station must be noninteractive";
  // The previous station stays open: the process never goes back to it.
  if (!SetProcessWindowStation(station)) throw "station";
  // CreateDesktopW creates the desktop in the process's current station, so the switch above has
  // to come first.
  HDESK desktop = CreateDesktopW(kTestDesktopName, nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  if (!desktop || !SetThreadDesktop(desktop)) throw "desktop";
  return desktop;
}

bool station_is_private(HWINSTA station) {
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  // Unreadable flags count as not private, which makes both callers in this file throw before they
  // touch a clipboard.
  if (!GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) return false;
  return (flags.dwFlags & WSF_VISIBLE) == 0;
}

HWND create_fixture_window() {
  return CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
}

void seed_clipboard_text(HWND owner, std::wstring_view text) {
  if (!OpenClipboard(owner)) throw "open";
  EmptyClipboard();
  // A string_view need not end in a zero, so the copy supplies one. "old" then takes 4 units, or 8
  // bytes.
  std::wstring terminated(text);
  OwnedGlobal memory{copy_to_global_memory(terminated.c_str(), (terminated.size() + 1) * sizeof(wchar_t))};
  if (!memory.handle) {
    CloseClipboard();
    throw "seed allocation";
  }
  // After success the system owns the block and freeing it here would corrupt the clipboard; after
  // a failure the destructor frees it.
  if (SetClipboardData(CF_UNICODETEXT, memory.handle)) memory.release();
  CloseClipboard();
}

bool try_read_clipboard_text(HWND window, std::wstring& text) {
  text.clear();
  if (!OpenClipboard(window)) return false;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* units = static_cast<const wchar_t*>(GlobalLock(data))) {
      // The length is bounded by the block size, so text without a terminator is not read past its
      // end.
      text.assign(units, wcsnlen(units, GlobalSize(data) / sizeof(wchar_t)));
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return true;
}

std::wstring read_clipboard_text(HWND window) {
  std::wstring text;
  if (!try_read_clipboard_text(window, text)) throw "read open";
  return text;
}

HWND create_test_window() {
  HWND window = create_fixture_window();
  if (!window) throw "test window";
  return window;
}

HGLOBAL add_clipboard_blob(HWND owner, UINT format, SIZE_T bytes) {
  // The block is allocated and filled before the clipboard is opened, so a failure up to that
  // point leaves the clipboard untouched and nothing to close.
  OwnedGlobal memory{GlobalAlloc(GMEM_MOVEABLE, bytes)};
  if (!memory.handle) throw "format allocation";
  void* target = GlobalLock(memory.handle);
  if (!target) throw "format lock";
  std::memset(target, 'Z', bytes);
  GlobalUnlock(memory.handle);
  if (!OpenClipboard(owner)) throw "format open";
  if (!SetClipboardData(format, memory.handle)) {
    CloseClipboard();
    throw "format publish";
  }
  CloseClipboard();
  // Ownership ends without a free, because the block is now clipboard data; the returned value
  // only lets the caller identify it later.
  return memory.release();
}

std::array<std::uint8_t, 32> test_bitmap_pixels() {
  std::array<std::uint8_t, 32> pixels{};
  for (std::uint32_t k = 1; k <= 8; ++k) {
    // Gives each pixel its own value, and unequal colour bytes within it, so swapped rows or
    // channels would show. k = 1 is 0x010203, stored little-endian as 03 02 01 00; k = 8 is
    // 0x081018.
    const std::uint32_t word = k * 0x010203u;
    std::memcpy(pixels.data() + (k - 1) * 4, &word, 4);
  }
  return pixels;
}

void seed_clipboard_bitmap(HWND owner) {
  BITMAPINFO info{};
  info.bmiHeader = test_bitmap_header();
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap || !bits) {
    if (bitmap) DeleteObject(bitmap);
    throw "bitmap create";
  }
  const std::array<std::uint8_t, 32> pixels = test_bitmap_pixels();
  std::memcpy(bits, pixels.data(), pixels.size());

  if (!OpenClipboard(owner)) {
    DeleteObject(bitmap);
    throw "bitmap write open";
  }
  EmptyClipboard();
  // From a successful call on, the bitmap belongs to the system. That is why the failure paths
  // above delete it and those below only close the clipboard.
  if (!SetClipboardData(CF_BITMAP, bitmap)) {
    CloseClipboard();
    DeleteObject(bitmap);
    throw "bitmap publish";
  }
  OwnedGlobal marker{GlobalAlloc(GMEM_MOVEABLE, sizeof kBitmapMarkerValue)};
  if (!marker.handle) {
    CloseClipboard();
    throw "registered allocation";
  }
  void* target = GlobalLock(marker.handle);
  if (!target) {
    CloseClipboard();
    throw "registered lock";
  }
  std::memcpy(target, &kBitmapMarkerValue, sizeof kBitmapMarkerValue);
  GlobalUnlock(marker.handle);
  if (!SetClipboardData(RegisterClipboardFormatW(kBitmapMarkerFormat), marker.handle)) {
    CloseClipboard();
    throw "registered publish";
  }
  // The marker's failure paths leave the block to the destructor; here the clipboard has it, so
  // ownership must be dropped.
  marker.release();
  CloseClipboard();
}

std::array<std::uint8_t, 32> read_clipboard_bitmap_pixels(HWND window) {
  if (!OpenClipboard(window)) throw "bitmap read open";
  std::array<std::uint8_t, 32> pixels{};
  int lines = 0;
  HANDLE bitmap = GetClipboardData(CF_BITMAP);
  HDC context = bitmap ? CreateCompatibleDC(nullptr) : nullptr;
  if (context) {
    BITMAPINFO info{};
    info.bmiHeader = test_bitmap_header();
    // GetDIBits returns the number of rows copied. A missing bitmap or context leaves lines at 0,
    // so one test after the clipboard is closed covers these failures too.
    lines = GetDIBits(context, static_cast<HBITMAP>(bitmap), 0, kBitmapHeight, pixels.data(), &info,
                      DIB_RGB_COLORS);
    DeleteDC(context);
  }
  CloseClipboard();
  if (lines != kBitmapHeight) throw "bitmap read pixels";
  return pixels;
}

int run_fixture_reader(UINT format) {
  // Never read an interactive station's clipboard: that is the user's.
  if (!station_is_private(GetProcessWindowStation())) throw "reader fixture requires private station";
  HWND window = create_fixture_window();
  if (!window || !OpenClipboard(window)) {
    if (window) DestroyWindow(window);
    throw "reader fixture open";
  }
  // Asking for a delayed-rendered format makes its owner render it now.
  const bool matched = format_holds_reader_payload(format);
  CloseClipboard();
  DestroyWindow(window);
  return matched ? 0 : 4;
}

// Splits the path after its last separator and picks program and switches from the file name,
// which must equal travik.exe exactly. For C:\app\travik.exe, format 13 and the sibling, the
// result is "C:\app\mirelle.exe" --fixture-reader 13. From C:\app\mirelle.exe it is
// "C:\app\travik.exe" --mirelle --fixture-reader 13. A path without a separator gives an empty
// directory and a bare sibling name.
FixtureReaderCommand fixture_reader_command(std::wstring_view own_path, bool use_own_executable, UINT format) {
  const std::size_t separator = own_path.find_last_of(L"\\/");
  const std::wstring_view directory =
      separator == std::wstring_view::npos ? std::wstring_view() : own_path.substr(0, separator + 1);
  const std::wstring_view name =
      separator == std::wstring_view::npos ? own_path : own_path.substr(separator + 1);
  const bool running_travik = name == L"travik.exe";

  FixtureReaderCommand command;
  bool start_travik = running_travik;
  if (use_own_executable) {
    command.program = own_path;
  } else {
    command.program = std::wstring(directory) + (running_travik ? L"mirelle.exe" : L"travik.exe");
    start_travik = !running_travik;
  }
  // The quotes keep a path with spaces together as one argument.
  command.command_line = L"\"" + command.program + L"\"";
  if (start_travik) command.command_line += L" --mirelle";
  command.command_line += L" --fixture-reader " + std::to_wstring(format);
  return command;
}

void launch_fixture_reader(PROCESS_INFORMATION& process, bool use_own_executable, UINT format) {
  std::vector<wchar_t> own_path(kModulePathUnits);
  const DWORD length = GetModuleFileNameW(nullptr, own_path.data(), kModulePathUnits);
  if (length == 0) throw "reader fixture module";
  FixtureReaderCommand command =
      fixture_reader_command(std::wstring_view(own_path.data(), length), use_own_executable, format);

  std::vector<wchar_t> station(kStationNameBytes / sizeof(wchar_t));
  DWORD needed = 0;
  // The station was created without a name, so the one the system gave it has to be read back for
  // the child.
  if (!GetUserObjectInformationW(GetProcessWindowStation(), UOI_NAME, station.data(), kStationNameBytes,
                                 &needed)) {
    throw "reader fixture station name";
  }
  std::wstring desktop = std::wstring(station.data()) + L"\\" + kTestDesktopName;

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = desktop.data();
  // Cleared before the launch, so close_fixture_reader finds null handles when the launch fails.
  process = PROCESS_INFORMATION{};
  // No console at all (DETACHED_PROCESS) rather than a hidden one
  // (CREATE_NO_WINDOW): the reader writes nothing there, and under Wine a
  // hidden console is a console host process started and waited for first,
  // most of a reader's start.
  if (!CreateProcessW(command.program.c_str(), command.command_line.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS, nullptr, nullptr, &startup, &process)) {
    throw "reader fixture launch";
  }
}

void wait_for_fixture_reader(const PROCESS_INFORMATION& process) {
  const std::int64_t until = steady_now_ms() + kFixtureReaderWaitMs;
  // The zero-timeout wait only polls; the waiting happens in the pump, in steps of 5 ms, so the
  // deadline is tested again between steps.
  while (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT && steady_now_ms() < until) {
    // The reader may be waiting for our owner window to render its format.
    pump_messages_until_signalled(process.hProcess, 5);
  }
  DWORD code = 1;
  // A reader still running at the deadline reports STILL_ACTIVE (259), which is not 0, so a
  // timeout ends in the same failure as a wrong payload.
  if (!GetExitCodeProcess(process.hProcess, &code) || code != 0) throw "reader fixture failed";
}

void close_fixture_reader(PROCESS_INFORMATION& process) {
  if (process.hProcess) {
    WaitForSingleObject(process.hProcess, kFixtureReaderWaitMs);
    CloseHandle(process.hProcess);
  }
  if (process.hThread) CloseHandle(process.hThread);
  // With the handles cleared, a second call does nothing instead of closing them twice.
  process = PROCESS_INFORMATION{};
}

}  // namespace mirelle
