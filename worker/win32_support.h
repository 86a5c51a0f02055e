#pragma once

// Small Win32 helpers shared by the worker's Windows code: message-pumping
// waits (every wait of the transaction's thread must serve WM_RENDERFORMAT),
// the steady clock, process image paths and global memory copies.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace mirelle {

// Steady-clock milliseconds (arbitrary origin).
std::int64_t steady_now_ms();

// One wait of up to slice_ms that wakes for any input or sent message, then
// dispatches until the queue is empty.
void pump_messages(std::uint32_t slice_ms);
// The same, ending the wait as soon as `handle` is signalled too (a child's
// exit is seen at once, not at the next slice).
void pump_messages_until_signalled(HANDLE handle, std::uint32_t slice_ms);

// Waits duration_ms in 1 ms pumping slices (the chord's hold).
void wait_pumping_ms(std::uint32_t duration_ms);

// Makes and destroys a message-only window, so that the next window this
// process makes is made at once: under Wine the first one connects the
// process to the display, tens of milliseconds (and more on a busy machine).
// Touches neither the clipboard nor the input.
void connect_window_system();

// QueryFullProcessImageNameW of the process; empty when it cannot be opened
// or queried (pid 0, a vanished process, no access).
std::wstring process_image_path(DWORD process_id);

// Strict UTF-8 to UTF-16 with MultiByteToWideChar (MB_ERR_INVALID_CHARS);
// empty for an empty or invalid input or when the two passes disagree.
std::wstring utf8_to_wide(std::string_view bytes);
// WideCharToMultiByte(CP_UTF8); empty for an empty text or a failed conversion.
std::string to_utf8(std::wstring_view text);

// A new movable block holding a copy of the bytes; null when it cannot be
// allocated or locked.
HGLOBAL copy_to_global_memory(const void* bytes, SIZE_T size);

inline std::u16string_view as_u16(std::wstring_view text) {
  return {reinterpret_cast<const char16_t*>(text.data()), text.size()};
}
inline std::wstring_view as_wide(std::u16string_view text) {
  return {reinterpret_cast<const wchar_t*>(text.data()), text.size()};
}

}  // namespace mirelle
