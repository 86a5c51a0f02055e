#include "travik/paste_recovery.h"

#include <windows.h>

#include <string>
#include <utility>

#include "worker/clipboard_transaction.h"

namespace travik {
namespace {

// CF_UNICODETEXT holds exactly `text`: more units than the text, a zero unit
// right after it, and the text in front.
bool clipboard_text_equals(const std::u16string& text) {
  HANDLE data = GetClipboardData(CF_UNICODETEXT);
  if (data == nullptr) return false;
  const SIZE_T units = GlobalSize(data) / sizeof(char16_t);
  const auto* stored = static_cast<const char16_t*>(GlobalLock(data));
  if (stored == nullptr) return false;
  const bool equal = units > text.size() && stored[text.size()] == u'\0' &&
                     std::u16string_view(stored, text.size()) == text;
  GlobalUnlock(data);
  return equal;
}

bool open_and_compare(HWND owner, const std::u16string& text) {
  if (!OpenClipboard(owner)) return false;
  const bool equal = clipboard_text_equals(text);
  CloseClipboard();
  return equal;
}

class ClipboardPasteRecovery final : public PasteRecovery {
 public:
  explicit ClipboardPasteRecovery(std::shared_ptr<CorrectionTracking> correction)
      : correction_(std::move(correction)) {}

  std::string copy(std::string_view generation_id) override {
    std::u16string recovery_text;
    std::u16string expected_clipboard;
    if (!correction_->take_paste_recovery_texts(generation_id, recovery_text, expected_clipboard) ||
        recovery_text.empty() || expected_clipboard.empty()) {
      return "preserved";
    }
    const DWORD sequence = GetClipboardSequenceNumber();
    // Any change of the clipboard from here on is the user's: stop.
    auto transaction = mirelle::init_clipboard_transaction(
        std::wstring_view(reinterpret_cast<const wchar_t*>(recovery_text.data()), recovery_text.size()), 0,
        [sequence] { return GetClipboardSequenceNumber() != sequence; });
    HWND owner = transaction->owner_window();
    if (owner == nullptr || !open_and_compare(owner, expected_clipboard)) return "preserved";
    if (GetClipboardSequenceNumber() != sequence || !transaction->publish_clipboard_text()) return "preserved";
    // Rendered now, the text stays when the owner window goes away.
    transaction->render_all_formats();
    if (GetClipboardOwner() != owner || !open_and_compare(owner, recovery_text)) return "preserved";
    return "copied";
  }

 private:
  std::shared_ptr<CorrectionTracking> correction_;
};

}  // namespace

std::shared_ptr<PasteRecovery> make_clipboard_paste_recovery(std::shared_ptr<CorrectionTracking> correction) {
  return std::make_shared<ClipboardPasteRecovery>(std::move(correction));
}

}  // namespace travik
