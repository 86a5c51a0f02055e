// accept_paste_recovery on Wine's real clipboard: the dictated text replaces
// the clipboard only while it still holds exactly the user's previous text.

#include "travik/paste_recovery.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace travik {
namespace {

// Runs copy() against the system clipboard, with a tracker that hands out one fixed pair of texts.
// The fixture gives the same HandsOutTexts to the tests and to the PasteRecovery, so a test can
// refill it through available and read taken. The tests put a known text on the clipboard first,
// then call copy() and check its answer and what the clipboard holds.
class HandsOutTexts final : public CorrectionTracking {
 public:
  bool available = true;
  int taken = 0;

  void submit_request(std::string_view, LineSink) override {}
  void cancel_current() override {}
  void mark_paste_dispatched(std::string_view) override {}
  void store_previous_clipboard(std::string_view, std::string_view) override {}
  void cancel(std::string_view) override {}
  void handle_typing_activity(bool, bool) override {}
  bool take_paste_recovery_texts(std::string_view generation_id, std::u16string& recovery,
                                 std::u16string& expected) override {
    // A refusal leaves both output strings and taken untouched.
    if (!available || generation_id != "gen-1") return false;
    available = false;  // handed out once
    ++taken;
    recovery = u"dictated text";
    expected = u"what the user had copied";
    return true;
  }
};

bool set_clipboard_text(const std::wstring& text) {
  if (!OpenClipboard(nullptr)) return false;
  EmptyClipboard();
  // The extra wchar_t holds the terminating null that wcscpy writes.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
  auto* data = static_cast<wchar_t*>(GlobalLock(block));
  wcscpy(data, text.c_str());
  GlobalUnlock(block);
  // Once this succeeds the system owns the block, so it must not be freed here.
  const bool set = SetClipboardData(CF_UNICODETEXT, block) != nullptr;
  CloseClipboard();
  return set;
}

std::wstring clipboard_text() {
  if (!OpenClipboard(nullptr)) return L"<busy>";
  std::wstring text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    text = static_cast<const wchar_t*>(GlobalLock(data));
    GlobalUnlock(data);
  }
  CloseClipboard();
  return text;
}

struct PasteRecoveryOnTheClipboard : ::testing::Test {
  // Declared before recovery, whose initializer uses it.
  std::shared_ptr<HandsOutTexts> correction = std::make_shared<HandsOutTexts>();
  std::shared_ptr<PasteRecovery> recovery = make_clipboard_paste_recovery(correction);
};

TEST_F(PasteRecoveryOnTheClipboard, PreviousTextStillThere_IsReplacedByTheDictatedText_Once) {
  ASSERT_TRUE(set_clipboard_text(L"what the user had copied"));
  EXPECT_EQ(recovery->copy("gen-1"), "copied");
  EXPECT_EQ(clipboard_text(), L"dictated text") << "the text outlives the transaction's window";
  EXPECT_EQ(recovery->copy("gen-1"), "preserved") << "a recovery is handed out once";
}

TEST_F(PasteRecoveryOnTheClipboard, ClipboardChangedSince_IsLeftAsItIs) {
  // The second text is the expected one plus " too", so a comparison by prefix would wrongly
  // replace it.
  for (const wchar_t* newer : {L"something the user copied later", L"what the user had copied too"}) {
    // copy() can use up the texts, and without them the next round would be "preserved" for the
    // wrong reason.
    correction->available = true;
    ASSERT_TRUE(set_clipboard_text(newer));
    // Read after the set-up write, which raises the number itself.
    const DWORD sequence = GetClipboardSequenceNumber();
    EXPECT_EQ(recovery->copy("gen-1"), "preserved");
    EXPECT_EQ(clipboard_text(), newer);
    EXPECT_EQ(GetClipboardSequenceNumber(), sequence) << "nothing was written";
  }
}

TEST_F(PasteRecoveryOnTheClipboard, NothingToRecover_DoesNotTouchTheClipboard) {
  ASSERT_TRUE(set_clipboard_text(L"what the user had copied"));
  const DWORD sequence = GetClipboardSequenceNumber();
  // The clipboard matches here, so the unknown id alone must stop the copy.
  EXPECT_EQ(recovery->copy("another generation"), "preserved");
  EXPECT_EQ(correction->taken, 0);
  EXPECT_EQ(GetClipboardSequenceNumber(), sequence);
}

}  // namespace
}  // namespace travik
