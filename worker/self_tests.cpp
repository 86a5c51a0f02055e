/*
 * Runs whole clipboard transactions against a real clipboard on the private desktop and checks
 * what is left there. Each test enters that desktop, then for every case seeds the clipboard,
 * starts a transaction that publishes "new", and plays the paste through the dispatch hook, whose
 * return value stands for the number of key events sent. The transaction is destroyed before the
 * clipboard is compared, so the checks see its final state. A failed check throws its text, which
 * skips the PASS line.
 */
#include "worker/self_tests.h"

#include <windows.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "worker/clipboard_transaction.h"
#include "worker/event_writer.h"
#include "worker/private_desktop.h"
#include "worker/simulated_readers.h"
#include "worker/transaction_run.h"

namespace mirelle {
namespace {

constexpr SIZE_T kLargeFormatBytes = 0x2800000;     // 40 MiB, within the per-format limit
constexpr SIZE_T kOversizedFormatBytes = 0x4100000;  // 65 MiB, beyond it
constexpr UINT kFirstPrivateFormat = 0x0200;

// Throws the pointer itself, so the message must outlive the unwinding; the callers pass string
// literals.
void expect(bool condition, const char* failure) {
  if (!condition) throw failure;
}

std::unique_ptr<ClipboardTransaction> new_text_transaction() {
  return init_clipboard_transaction(L"new", 0, nullptr);
}

// With the clipboard open: `format` is there, lockable, exactly `size` bytes
// of 'Z' at both ends.
bool large_format_intact(UINT format, bool check_ends) {
  HANDLE data = GetClipboardData(format);
  if (!data || GlobalSize(data) != kLargeFormatBytes) return false;
  if (!check_ends) return true;
  const auto* bytes = static_cast<const std::uint8_t*>(GlobalLock(data));
  if (!bytes) return false;
  // Looking at the first and last byte shows that the copy reaches both ends without scanning 40
  // MiB.
  const bool ends = bytes[0] == 'Z' && bytes[kLargeFormatBytes - 1] == 'Z';
  GlobalUnlock(data);
  return ends;
}

bool marker_format_intact() {
  HANDLE data = GetClipboardData(RegisterClipboardFormatW(kBitmapMarkerFormat));
  // A global block may be larger than requested, so only a block too small for the value is
  // refused.
  if (!data || GlobalSize(data) < sizeof kBitmapMarkerValue) return false;
  const void* bytes = GlobalLock(data);
  if (!bytes) return false;
  std::uint32_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  GlobalUnlock(data);
  return value == kBitmapMarkerValue;
}

}  // namespace

int run_private_desktop_self_test() {
  HDESK desktop = enter_private_test_desktop();
  HWND window = create_test_window();
  // Cases 0 and 1 have a reader and must restore "old". Case 2 sends the full chord but nobody
  // reads, and case 4 sends only part of it; both must leave "new". In case 3 a newer "user copy"
  // must survive. Case 5 sends nothing and must restore "old".
  for (int index = 0; index < 6; ++index) {
    seed_clipboard_text(window, L"old");
    std::unique_ptr<ClipboardTransaction> transaction = new_text_transaction();
    bool dispatch_noticed = false;
    bool read_noticed = false;
    std::wstring reader_text;
    // Declared after reader_text, which the reader fills by reference, so that the text outlives
    // it if a check throws.
    ReaderThread reader;

    TransactionHooks hooks;
    hooks.dispatch_paste = [&]() -> std::uint32_t {
      // The number recorded by the transaction must still be current, which shows that nothing
      // changed the clipboard between publishing and sending.
      expect(GetClipboardSequenceNumber() == transaction->sequence_number(), "sequence");
      if (index == 0 || index == 1 || index == 3) reader = run_lifecycle_reader(desktop, index, reader_text);
      // 4 is a complete Ctrl+V, two keys down and two up; 2 plays a partial send and 0 none at
      // all.
      return index == 5 ? 0 : index == 4 ? 2 : 4;
    };
    hooks.on_dispatched = [&](const Outcome& copy) {
      // Also fails on a second notice, and on one that comes after the read or the restore.
      expect(!dispatch_noticed && copy.sent == 4 && !copy.read && !copy.restored, "dispatch notice");
      dispatch_noticed = true;
    };
    hooks.on_read = [&](const Outcome& current) {
      expect(dispatch_noticed && current.read && !current.restored, "notice order");
      read_noticed = true;
    };
    const Outcome outcome = run_clipboard_transaction(*transaction, hooks);
    transaction.reset();
    // The reader must have finished before reader_text is compared.
    reader.join();

    // Only a full send may be announced: cases 0 to 3 return 4, cases 4 and 5 do not.
    expect(dispatch_noticed == (index <= 3), "partial dispatch notification");
    if (index == 5) {
      expect(!read_noticed && outcome.restored && read_clipboard_text(window) == L"old", "cancel restore");
    }
    if (index == 0 || index == 1 || index == 3) {
      expect(read_noticed && reader_text == L"new" && outcome.status == Status::read, "read notification");
      expect(outcome.restored == (index != 3) &&
                 read_clipboard_text(window) == (index == 3 ? L"user copy" : L"old"),
             "restore");
    }
    if (index == 2 || index == 4) {
      expect(!read_noticed && !outcome.restored && read_clipboard_text(window) == L"new", "failure restore");
    }
  }
  DestroyWindow(window);
  write_standard_output("PASS 6 private-desktop lifecycle cases\n");
  return 0;
}

int run_bitmap_self_test() {
  HDESK desktop = enter_private_test_desktop();
  HWND window = create_test_window();
  // Case 0 is read and case 1 sends nothing; both must bring back the bitmap and its marker. Case
  // 2 ends with a newer "user copy" and case 3 with no read at all, so the old bitmap must stay
  // away.
  for (int index = 0; index < 4; ++index) {
    seed_clipboard_bitmap(window);
    // Taken through the clipboard rather than from test_bitmap_pixels, so both sides of the later
    // comparison went through the same conversion.
    const std::array<std::uint8_t, 32> expected = read_clipboard_bitmap_pixels(window);
    std::unique_ptr<ClipboardTransaction> transaction = new_text_transaction();
    std::wstring reader_text;
    ReaderThread reader;

    TransactionHooks hooks;
    hooks.dispatch_paste = [&]() -> std::uint32_t {
      if (index == 1) return 0;
      if (index == 0 || index == 2) reader = run_bitmap_lifecycle_reader(desktop, index, reader_text);
      return 4;
    };
    const Outcome outcome = run_clipboard_transaction(*transaction, hooks);
    transaction.reset();
    reader.join();

    if (index >= 2) {
      expect(!outcome.restored && read_clipboard_text(window) == (index == 2 ? L"user copy" : L"new"),
             "bitmap copy/no-read protection");
      continue;
    }
    expect(outcome.restored && read_clipboard_bitmap_pixels(window) == expected, "bitmap restoration");
    if (index == 0) expect(reader_text == L"new" && outcome.read, "bitmap paste read");
    if (!OpenClipboard(window)) throw "registered read open";
    const bool marker = marker_format_intact();
    // Closed before the check, so a failure does not throw with the clipboard still open.
    CloseClipboard();
    expect(marker, "registered data restoration");
  }
  seed_clipboard_text(window, L"old");
  DestroyWindow(window);
  write_standard_output("PASS 4 bitmap clipboard lifecycle cases\n");
  return 0;
}

int run_compatibility_self_test() {
  enter_private_test_desktop();
  HWND window = create_test_window();
  const std::array<UINT, 3> large = {RegisterClipboardFormatW(L"VelmoraLargeClipboardTest"),
                                     RegisterClipboardFormatW(L"VelmoraLargeClipboardTest2"),
                                     RegisterClipboardFormatW(L"VelmoraLargeClipboardTest3")};
  // Case 0 adds private-range data to the text and case 1 has nothing but such data. Case 2 adds
  // one 40 MiB format, case 3 one of 65 MiB, and case 4 three of 40 MiB, 120 MiB together.
  for (int index = 0; index < 5; ++index) {
    seed_clipboard_text(window, L"old");
    HGLOBAL private_data = nullptr;
    if (index == 1) {
      if (!OpenClipboard(window)) throw "empty open";
      // Removes the seeded "old", which could be restored and would defeat this case.
      EmptyClipboard();
      CloseClipboard();
    }
    if (index <= 1) private_data = add_clipboard_blob(window, kFirstPrivateFormat, 8);
    if (index == 2) add_clipboard_blob(window, large[0], kLargeFormatBytes);
    if (index == 3) add_clipboard_blob(window, large[0], kOversizedFormatBytes);
    if (index == 4) {
      for (UINT format : large) add_clipboard_blob(window, format, kLargeFormatBytes);
    }
    // Read after all seeding, so any later difference comes from the transaction.
    const DWORD seeded_sequence = GetClipboardSequenceNumber();

    std::unique_ptr<ClipboardTransaction> transaction = new_text_transaction();
    bool dispatched = false;
    TransactionHooks hooks;
    hooks.dispatch_paste = [&]() -> std::uint32_t {
      dispatched = true;
      // Reporting nothing sent makes the transaction put the old content back, which is what these
      // cases examine.
      return 0;
    };
    const Outcome outcome = run_clipboard_transaction(*transaction, hooks);
    transaction.reset();

    if (index == 1) {
      // Nothing of it could be kept, so nothing may be emptied either.
      expect(!dispatched && outcome.sent == 0 && GetClipboardSequenceNumber() == seeded_sequence,
             "unrestorable-only clipboard changed");
    } else {
      expect(dispatched && outcome.restored && read_clipboard_text(window) == L"old",
             "compatibility dispatch/restore");
      // One format is skipped in case 0, the private one, and one in case 3, the oversized one;
      // cases 2 and 4 must keep everything.
      expect(outcome.snapshot_skipped == ((index == 0 || index == 3) ? 1u : 0u), "skip diagnostics");
      if (index == 2 || index == 4) {
        if (!OpenClipboard(window)) throw "blob read open";
        bool intact = large_format_intact(large[0], true);
        if (index == 4) intact = intact && large_format_intact(large[1], false) && large_format_intact(large[2], false);
        CloseClipboard();
        expect(intact, "large snapshot restoration");
      }
    }
    seed_clipboard_text(window, L"cleanup");
    // Seeding has just emptied the clipboard, so the block is no longer published when it is
    // freed.
    if (private_data) GlobalFree(private_data);
  }
  DestroyWindow(window);
  write_standard_output("PASS 5 legacy clipboard compatibility cases\n");
  return 0;
}

}  // namespace mirelle
