/*
 * Answers a request to bring back text for one generation id. It takes the recovery text and the
 * clipboard text expected to be there from the shared correction tracking, hands both to the
 * clipboard copier and turns the outcome into the word "copied" or "preserved".
 */
#include "travik/paste_recovery.h"

#include <string>
#include <utility>

#include "worker/recovery_copy.h"

namespace travik {
namespace {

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
    // The casts view the same UTF-16 units as wchar_t, which works because wchar_t is 16 bits wide
    // on Windows.
    const bool copied = mirelle::copy_recovery_text(
        std::wstring_view(reinterpret_cast<const wchar_t*>(recovery_text.data()), recovery_text.size()),
        std::wstring_view(reinterpret_cast<const wchar_t*>(expected_clipboard.data()), expected_clipboard.size()));
    return copied ? "copied" : "preserved";
  }

 private:
  std::shared_ptr<CorrectionTracking> correction_;
};

}  // namespace

std::shared_ptr<PasteRecovery> make_clipboard_paste_recovery(std::shared_ptr<CorrectionTracking> correction) {
  return std::make_shared<ClipboardPasteRecovery>(std::move(correction));
}

}  // namespace travik
