#include "worker/recovery_copy.h"

#include <windows.h>

#include "worker/clipboard_transaction.h"

namespace mirelle {
namespace {

// CF_UNICODETEXT holds exactly `text`: a block longer than the text, a zero
// unit right after it and the text in front (a prefix is no match).
bool clipboard_holds_exactly(HWND owner, std::wstring_view text) {
  if (!OpenClipboard(owner)) return false;
  bool equal = false;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    const SIZE_T units = GlobalSize(data) / sizeof(wchar_t);
    if (const auto* stored = static_cast<const wchar_t*>(GlobalLock(data))) {
      equal = units > text.size() && stored[text.size()] == L'\0' &&
              std::wstring_view(stored, text.size()) == text;
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return equal;
}

}  // namespace

bool copy_recovery_text(std::wstring_view recovery_text, std::wstring_view expected_text) {
  if (recovery_text.empty() || expected_text.empty()) return false;
  const DWORD sequence = GetClipboardSequenceNumber();
  // Any change of the clipboard from here on is someone else's: stop.
  std::unique_ptr<ClipboardTransaction> transaction = init_clipboard_transaction(
      recovery_text, 0, [sequence] { return GetClipboardSequenceNumber() != sequence; });
  HWND owner = transaction->owner_window();
  if (!owner || !clipboard_holds_exactly(owner, expected_text)) return false;
  if (GetClipboardSequenceNumber() != sequence || !transaction->publish_clipboard_text()) return false;
  // Rendered now, the text stays when the owner window goes away (the
  // destructor renders whatever is still pending on every other path).
  transaction->render_all_formats();
  return GetClipboardOwner() == owner && clipboard_holds_exactly(owner, recovery_text);
}

}  // namespace mirelle
