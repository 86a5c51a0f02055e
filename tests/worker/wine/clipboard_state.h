#pragma once

// Puts a known set of formats on the clipboard before a run and reads back
// what is there afterwards, memory formats as bytes and the bitmap as 32-bit
// pixels, so a test can compare them exactly.

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mirelle::testing {

struct SeededClipboard {
  std::wstring text;
  UINT html_format = 0;
  std::string html;
  UINT custom_format = 0;
  std::vector<unsigned char> custom;
  std::vector<std::uint32_t> bitmap_pixels;  // 4 x 2, top-down
  UINT private_format = 0x200;
};

struct ClipboardContents {
  std::vector<UINT> formats;                        // in enumeration order
  std::map<UINT, std::vector<unsigned char>> memory;  // every memory format read
  std::vector<std::uint32_t> bitmap_pixels;         // empty without CF_BITMAP
  bool has(UINT format) const;
  std::wstring text() const;  // CF_UNICODETEXT up to its terminator
};

// The user's clipboard before a dictation: text, HTML, a registered custom
// format, a 4 x 2 bitmap and a format of the private range. The owner window
// is destroyed afterwards, so nobody has to answer for the data.
SeededClipboard seed_user_clipboard();
void seed_text(const std::wstring& text);
void seed_empty();
// Only an enhanced metafile (and what the system synthesises from it).
void seed_metafile_only();

ClipboardContents read_clipboard_contents();

std::string utf16_hex(const std::wstring& text);  // as textUtf16Hex writes it
std::string bytes_hex(const void* data, std::size_t size);

}  // namespace mirelle::testing
