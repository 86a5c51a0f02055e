#pragma once

// The worker's self-tests and fixtures drive a real clipboard, real owners
// and real reader processes, and none of it may reach the user's clipboard or
// focus. A test process therefore takes a session-wide lock and moves into a
// window station of its own (a station has its own clipboard) with the
// desktop "broker-test". The helpers here seed and read test content there
// and start fixture readers: the worker again with --fixture-reader, reading
// the private clipboard from another process as a foreign application would.
//
// Every failure is thrown as a fixed C string (`throw "open"`); the worker
// entry turns it into "mirelle failed: <text> error=<n>" and exit code 1.

#include <windows.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirelle {

// The text fixture readers and most simulated readers must read.
inline constexpr wchar_t kReaderPayload[] = L"new ASCII payload";
inline constexpr std::string_view kReaderPayloadAnsi = "new ASCII payload";
inline constexpr wchar_t kBitmapMarkerFormat[] = L"VelmoraBitmapTestData";
inline constexpr std::uint32_t kBitmapMarkerValue = 0x12345678;
inline constexpr std::uint32_t kFixtureReaderWaitMs = 3000;

// Takes the test lock (waits up to 30 s; an abandoned lock counts as taken,
// and it is held until the process ends), creates an unnamed non-interactive
// station, switches the process into it and the calling thread onto its new
// desktop "broker-test", whose handle it returns. Must run before the calling
// thread owns any window: SetThreadDesktop fails once it does.
HDESK enter_private_test_desktop();

// A message-only "STATIC" window: clipboard owner and paste target of tests.
HWND create_fixture_window();

// create_fixture_window for a test that cannot go on without it ("test window").
HWND create_test_window();

// The clipboard then holds only this text as CF_UNICODETEXT.
void seed_clipboard_text(HWND owner, std::wstring_view text);
// CF_UNICODETEXT up to its first zero unit; empty when absent or not lockable.
std::wstring read_clipboard_text(HWND window);
// The same without raising: false when the clipboard could not be opened.
bool try_read_clipboard_text(HWND window, std::wstring& text);
// Adds `bytes` bytes of 'Z' in `format` without emptying the clipboard and
// returns the handle. Windows does not free data of the private range
// 0x0200-0x02FF: the caller frees that handle once the content is replaced.
HGLOBAL add_clipboard_blob(HWND owner, UINT format, SIZE_T bytes);
// The test bitmap (4 x 2, 32 bits, pixels k * 0x010203 for k = 1..8) and the
// marker format holding 0x12345678.
void seed_clipboard_bitmap(HWND owner);
// The clipboard bitmap as 2 bottom-up rows of 4 pixels, 32 bits each.
std::array<std::uint8_t, 32> read_clipboard_bitmap_pixels(HWND window);
std::array<std::uint8_t, 32> test_bitmap_pixels();

// With the clipboard open: `format` holds exactly the reader payload, as the
// 17 bytes of CF_TEXT up to its zero byte, or as UTF-16 up to its zero unit
// for any other format. Reading a delayed-rendered format renders it.
bool format_holds_reader_payload(UINT format);

// True when the station's flags are readable and WSF_VISIBLE is clear.
bool station_is_private(HWINSTA station);

// The --fixture-reader mode: 0 when `format` holds exactly the payload, 4 when
// it does not, is absent or cannot be locked. Refuses to run in an
// interactive station ("reader fixture requires private station").
int run_fixture_reader(UINT format);

// The program a fixture reader is started from and its command line: the own
// file, or its sibling (mirelle.exe beside travik.exe and the reverse). A
// travik.exe is told --mirelle so it runs as the worker.
struct FixtureReaderCommand {
  std::wstring program;
  std::wstring command_line;
};
FixtureReaderCommand fixture_reader_command(std::wstring_view own_path, bool use_own_executable, UINT format);

// Starts a reader process on "<station>\broker-test". The caller owns and
// closes both handles, and must pump its messages while it waits when its
// own window holds delayed-rendered formats, or the reader blocks.
void launch_fixture_reader(PROCESS_INFORMATION& process, bool use_own_executable, UINT format);

// Pumps this thread's messages until the reader exited (at most 3 s); its exit
// code must be 0 ("reader fixture failed"). Leaves the handles to the caller.
void wait_for_fixture_reader(const PROCESS_INFORMATION& process);

// Closes both handles after waiting up to 3 s more for the process object.
void close_fixture_reader(PROCESS_INFORMATION& process);

}  // namespace mirelle
