/*
 * Fills the Windows clipboard with known contents and takes a snapshot of it for comparison. Each
 * seeding function hands a callback to seed, which opens the clipboard for a short-lived window,
 * empties it, lets the callback place its data and closes it again. read_clipboard_contents lists
 * the formats first, then fetches their bytes or pixels. The two hex functions turn raw data into
 * printable text.
 */
#include "clipboard_state.h"

#include <algorithm>
#include <cstring>

namespace mirelle::testing {
namespace {

HWND temporary_owner() {
  return CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
}

// Only one window can have the clipboard open at a time, so another program may hold it for a
// moment; 400 tries 5 ms apart give it about two seconds.
bool open_with_retry(HWND owner) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    if (OpenClipboard(owner)) return true;
    Sleep(5);
  }
  return false;
}

// SetClipboardData needs a movable block and owns it once it succeeds, so callers do not free the
// result.
HGLOBAL global_copy(const void* bytes, SIZE_T size) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  std::memcpy(GlobalLock(block), bytes, size);
  GlobalUnlock(block);
  return block;
}

template <typename Fill>
void seed(Fill fill) {
  HWND owner = temporary_owner();
  if (open_with_retry(owner)) {
    // Emptying makes the window that opened the clipboard its owner, which has to happen before
    // fill can set data. If the clipboard never opened, fill does not run and the old contents
    // stay.
    EmptyClipboard();
    fill();
    CloseClipboard();
  }
  DestroyWindow(owner);
}

std::vector<std::uint32_t> bitmap_pixels_of(HBITMAP bitmap) {
  BITMAP info{};
  // A null or invalid handle ends here with no pixels.
  if (!GetObjectW(bitmap, sizeof info, &info)) return {};
  BITMAPINFO header{};
  header.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  header.bmiHeader.biWidth = info.bmWidth;
  header.bmiHeader.biHeight = -info.bmHeight;  // top-down
  header.bmiHeader.biPlanes = 1;
  header.bmiHeader.biBitCount = 32;
  header.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(info.bmWidth) * info.bmHeight);
  HDC dc = CreateCompatibleDC(nullptr);
  const int lines = GetDIBits(dc, bitmap, 0, info.bmHeight, pixels.data(), &header, DIB_RGB_COLORS);
  DeleteDC(dc);
  if (lines != info.bmHeight) return {};
  for (std::uint32_t& pixel : pixels) pixel &= 0x00FFFFFF;  // the unused byte carries nothing
  return pixels;
}

}  // namespace

bool ClipboardContents::has(UINT format) const {
  return std::find(formats.begin(), formats.end(), format) != formats.end();
}

std::wstring ClipboardContents::text() const {
  auto it = memory.find(CF_UNICODETEXT);
  if (it == memory.end()) return {};
  std::wstring text(reinterpret_cast<const wchar_t*>(it->second.data()), it->second.size() / 2);
  // The block can be larger than the text in it, so what follows the terminator is cut; without a
  // terminator the whole block is the text.
  return text.substr(0, text.find(L'\0'));
}

SeededClipboard seed_user_clipboard() {
  SeededClipboard s;
  s.text = L"previous clipboard text \u00fc\u4e2d";
  s.html_format = RegisterClipboardFormatW(L"HTML Format");
  s.html = "Version:0.9\r\nStartHTML:0\r\n<html><body><b>previous</b></body></html>";
  s.html.push_back('\0');
  s.custom_format = RegisterClipboardFormatW(L"VelmoraWorkerTestCustom");
  // The values wrap at 256 (i = 37 gives 259, stored as 3). As 7 is odd, each run of 256 holds
  // every byte value once, zeros included, so a copy that stops at a zero byte shows up.
  for (int i = 0; i < 3 * 256; ++i) s.custom.push_back(static_cast<unsigned char>(i * 7));
  // The largest value, 8 * 0x010203 = 0x081018, leaves the top byte zero, as bitmap_pixels_of
  // returns it.
  for (std::uint32_t k = 1; k <= 8; ++k) s.bitmap_pixels.push_back(k * 0x010203);

  seed([&] {
    SetClipboardData(CF_UNICODETEXT, global_copy(s.text.c_str(), (s.text.size() + 1) * sizeof(wchar_t)));
    SetClipboardData(s.html_format, global_copy(s.html.data(), s.html.size()));
    SetClipboardData(s.custom_format, global_copy(s.custom.data(), s.custom.size()));

    // A device-dependent bitmap: Wine does not hand DIB sections to other
    // processes, and a user's copied image is a DDB as often as not.
    HBITMAP bitmap = CreateBitmap(4, 2, 1, 32, s.bitmap_pixels.data());
    // The clipboard now owns the bitmap, so it is not deleted here.
    SetClipboardData(CF_BITMAP, bitmap);

    const char private_bytes[] = "private";
    SetClipboardData(s.private_format, global_copy(private_bytes, sizeof private_bytes));
  });
  return s;
}

void seed_text(const std::wstring& text) {
  seed([&] { SetClipboardData(CF_UNICODETEXT, global_copy(text.c_str(), (text.size() + 1) * sizeof(wchar_t))); });
}

void seed_empty() {
  seed([] {});
}

void seed_metafile_only() {
  seed([] {
    HDC dc = CreateEnhMetaFileW(nullptr, nullptr, nullptr, nullptr);
    Rectangle(dc, 0, 0, 10, 10);
    SetClipboardData(CF_ENHMETAFILE, CloseEnhMetaFile(dc));
  });
}

ClipboardContents read_clipboard_contents() {
  ClipboardContents contents;
  HWND owner = temporary_owner();
  // A clipboard that could not be opened gives the same result as an empty one.
  if (!open_with_retry(owner)) {
    DestroyWindow(owner);
    return contents;
  }
  for (UINT format = EnumClipboardFormats(0); format != 0; format = EnumClipboardFormats(format)) {
    contents.formats.push_back(format);
  }
  for (UINT format : contents.formats) {
    if (format == CF_BITMAP) {
      contents.bitmap_pixels = bitmap_pixels_of(static_cast<HBITMAP>(GetClipboardData(CF_BITMAP)));
      continue;
    }
    // These handles are not plain global memory, or, in the private and GDI object ranges, need
    // not be; such formats appear only in formats.
    if (format == CF_ENHMETAFILE || format == CF_METAFILEPICT || (format >= 0x200 && format <= 0x3FF)) continue;
    HANDLE data = GetClipboardData(format);
    const auto* bytes = data ? static_cast<const unsigned char*>(GlobalLock(data)) : nullptr;
    if (!bytes) continue;
    contents.memory[format].assign(bytes, bytes + GlobalSize(data));
    GlobalUnlock(data);
  }
  CloseClipboard();
  DestroyWindow(owner);
  return contents;
}

std::string bytes_hex(const void* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string utf16_hex(const std::wstring& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (wchar_t unit : text) {
    // Highest digit first and always four per unit: U+00FC gives 00fc, and a surrogate pair gives
    // eight digits.
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 15];
  }
  return out;
}

}  // namespace mirelle::testing
