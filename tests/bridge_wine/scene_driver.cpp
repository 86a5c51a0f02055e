// bridge_scene_driver.exe: the user's hands and eyes in the Wine dictation
// scene, one request a line on standard input, one answer a line (or a block
// ending in "end") on standard output:
//
//   seed                 the user's own clipboard: text, HTML, a registered
//                        format, a bitmap and a private one; "seeded"
//   clipboard            every format now on the clipboard: "format <id> <hex>"
//                        (a bitmap as its 32-bit pixels), then "end"
//   front <class>        brings the top-level window of that class to the
//                        foreground: "front <window> <edit>" with its first
//                        Edit child, or "front-failed"
//   foreground           "foreground <window>"
//   keys <vk>d|u ...     one SendInput of those keys, untagged, as a keyboard
//                        driver sends them: "sent <count>"
//   text <window>        the control's text by WM_GETTEXT: "text <utf16 hex>"
//   keys-until-text <window> <timeout ms> <vk>d|u ...
//                        sends the keys, then reads the control until its text
//                        changes: "changed <ms since the keys> <utf16 hex>
//                        <text seen> <clipboard first changed>", the last two
//                        by the wall clock in Unix milliseconds (0 when the
//                        clipboard did not change), or "unchanged" after the
//                        timeout
//   edit <window> <caret> <utf16 hex>
//                        sets the control's text and places the caret at that
//                        UTF-16 offset, as the user left it: "edited"
//
// Ends at the end of its input.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "clipboard_state.h"
#include "front_window.h"
#include "key_inputs.h"

namespace {

void answer(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string handle(HWND window) { return std::to_string(reinterpret_cast<std::uintptr_t>(window)); }

HWND window_of(const std::string& text) {
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::strtoull(text.c_str(), nullptr, 10)));
}

void print_clipboard() {
  const auto contents = mirelle::testing::read_clipboard_contents();
  for (UINT format : contents.formats) {
    std::string bytes;
    if (format == CF_BITMAP) {
      bytes = mirelle::testing::bytes_hex(contents.bitmap_pixels.data(), contents.bitmap_pixels.size() * 4);
    } else if (auto it = contents.memory.find(format); it != contents.memory.end()) {
      bytes = mirelle::testing::bytes_hex(it->second.data(), it->second.size());
    }
    answer("format " + std::to_string(format) + " " + bytes);
  }
  answer("end");
}

void bring_to_front(const std::string& class_name) {
  if (HWND window = bring_window_to_front(std::wstring(class_name.begin(), class_name.end()))) {
    HWND edit = FindWindowExW(window, nullptr, L"Edit", nullptr);
    answer("front " + handle(window) + " " + handle(edit));
    return;
  }
  answer("front-failed");
}

void send_key_words(std::istringstream& words) {
  std::vector<std::string> keys;
  for (std::string word; words >> word;) keys.push_back(word);
  answer("sent " + std::to_string(send_keys(keys)));
}

std::wstring text_of(HWND window) {
  const LRESULT length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const LRESULT got = SendMessageW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(got));
  return text;
}

// Wine's system time is the host's wall clock, so these moments line up with
// what the programs on the Linux side note with theirs.
double wall_clock_unix_ms() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ull;  // 100 ns units since 1601
  return static_cast<double>(ticks - kUnixEpochTicks) / 10000.0;
}

void keys_until_text(HWND window, unsigned timeout_ms, std::istringstream& words) {
  std::vector<std::string> keys;
  for (std::string word; words >> word;) keys.push_back(word);
  const std::wstring before = text_of(window);
  const DWORD clipboard_before = GetClipboardSequenceNumber();
  double clipboard_changed_at = 0;
  LARGE_INTEGER frequency, sent, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&sent);
  if (send_keys(keys) != keys.size()) {
    answer("send-failed");
    return;
  }
  for (;;) {
    const std::wstring text = text_of(window);
    QueryPerformanceCounter(&now);
    const double seen_at = wall_clock_unix_ms();
    if (clipboard_changed_at == 0 && GetClipboardSequenceNumber() != clipboard_before) clipboard_changed_at = seen_at;
    const double ms = 1000.0 * static_cast<double>(now.QuadPart - sent.QuadPart) / static_cast<double>(frequency.QuadPart);
    if (text != before) {
      answer("changed " + std::to_string(ms) + " " + mirelle::testing::utf16_hex(text) + " " +
             std::to_string(seen_at) + " " + std::to_string(clipboard_changed_at));
      return;
    }
    if (ms > timeout_ms) {
      answer("unchanged");
      return;
    }
    Sleep(1);
  }
}

std::wstring from_utf16_hex(const std::string& hex) {
  std::wstring text;
  for (std::size_t i = 0; i + 4 <= hex.size(); i += 4) {
    text.push_back(static_cast<wchar_t>(std::stoul(hex.substr(i, 4), nullptr, 16)));
  }
  return text;
}

void edit_text(HWND window, int caret, const std::wstring& text) {
  SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
  SendMessageW(window, EM_SETSEL, caret, caret);
  answer("edited");
}

}  // namespace

int main() {
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string request;
    words >> request;
    if (request == "seed") {
      mirelle::testing::seed_user_clipboard();
      answer("seeded");
    } else if (request == "clipboard") {
      print_clipboard();
    } else if (request == "front") {
      std::string class_name;
      words >> class_name;
      bring_to_front(class_name);
    } else if (request == "foreground") {
      answer("foreground " + handle(GetForegroundWindow()));
    } else if (request == "keys") {
      send_key_words(words);
    } else if (request == "text") {
      std::string window;
      words >> window;
      answer("text " + mirelle::testing::utf16_hex(text_of(window_of(window))));
    } else if (request == "keys-until-text") {
      std::string window;
      unsigned timeout_ms = 0;
      words >> window >> timeout_ms;
      keys_until_text(window_of(window), timeout_ms, words);
    } else if (request == "edit") {
      std::string window, hex;
      int caret = 0;
      words >> window >> caret >> hex;
      edit_text(window_of(window), caret, from_utf16_hex(hex));
    } else {
      answer("unknown " + request);
    }
  }
  return 0;
}
