// Clipboard lifecycle suites of the flow self-test: the recovery copy, the
// settle period between publishing and the chord, and a reader of both text
// formats.

#include <chrono>
#include <memory>
#include <string>

#include "worker/clipboard_transaction.h"
#include "worker/event_writer.h"
#include "worker/flow_suites.h"
#include "worker/private_desktop.h"
#include "worker/recovery_copy.h"
#include "worker/simulated_readers.h"
#include "worker/transaction_run.h"

namespace mirelle::flow {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t nanoseconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// Throws when the clipboard cannot be opened, so false means only that the ANSI text is not the
// payload. The clipboard is closed before returning, as an open one would block every other user.
bool clipboard_ansi_is_payload(HWND window) {
  if (!OpenClipboard(window)) throw "ANSI materialization open";
  const bool holds = format_holds_reader_payload(CF_TEXT);
  CloseClipboard();
  return holds;
}

}  // namespace

// The second argument of copy_recovery_text is the text expected on the clipboard now. The copy
// may replace that text only, which keeps it from overwriting anything the user copied later.
void run_recovery_copy_suite(HWND window) {
  seed_clipboard_text(window, L"old");
  expect(copy_recovery_text(L"correct text", L"old") && read_clipboard_text(window) == L"correct text",
         "accepted recovery did not retain correct text");

  seed_clipboard_text(window, L"new user copy");
  expect(!copy_recovery_text(L"correct text", L"old") && read_clipboard_text(window) == L"new user copy",
         "recovery replaced a newer user copy");

  // The clipboard starts with the expected text but goes on, so the comparison has to cover the
  // whole value.
  seed_clipboard_text(window, L"old suffix");
  expect(!copy_recovery_text(L"correct text", L"old") && read_clipboard_text(window) == L"old suffix",
         "recovery matched a clipboard prefix");

  // Both calls run against the same seed, and the single read afterwards shows that neither
  // touched it.
  seed_clipboard_text(window, L"old");
  const bool empty_recovery = copy_recovery_text(L"", L"old");
  const bool empty_expected = copy_recovery_text(L"correct text", L"");
  expect(!empty_recovery && !empty_expected && read_clipboard_text(window) == L"old",
         "empty recovery changed clipboard");
  write_standard_output("PASS 4 accepted recovery copy/preserve/prefix/empty cases (private clipboard)\n");
}

// Each round acts in the gap between publishing and the chord: 0 does nothing, 1 starts a reader,
// 2 makes a user copy, 3 cancels.
void run_publication_wait_suite(HDESK desktop, HWND window) {
  for (int k = 0; k < 4; ++k) {
    seed_clipboard_text(window, L"old");
    // Started before the transaction is created, so the 50 ms checked in the dispatch hook include
    // the set-up time.
    const Clock::time_point t0 = Clock::now();
    bool cancel = false;
    std::uint32_t dispatches = 0;
    bool reader_match = false;
    ReaderThread reader;
    // The callback reads the flag by reference, so setting it in the progress hook cancels a
    // transaction already under way.
    std::unique_ptr<ClipboardTransaction> transaction = init_clipboard_transaction(L"new", 0, [&] { return cancel; });

    TransactionHooks hooks;
    hooks.dispatch_paste = [&]() -> std::uint32_t {
      ++dispatches;
      expect(nanoseconds_since(t0) > 49'999'999, "publish settle interval missing");
      // Reports that no key event was accepted. Nothing can have been pasted, so rounds 0 and 1
      // must get the old text back.
      return 0;
    };
    hooks.on_progress = [&](const Outcome& current) {
      // Other phases are ignored; acting earlier or later would miss the settle period.
      if (current.phase != Phase::published) return;
      if (k == 1) reader = run_new_text_reader(desktop, reader_match);
      if (k == 2) seed_clipboard_text(window, L"user copy");
      if (k == 3) cancel = true;
    };
    const Outcome outcome = run_clipboard_transaction(*transaction, hooks);
    // Reached in every round, including those that never started a reader.
    reader.join();

    if (k == 1) expect(reader_match, "publication wait did not serve delayed rendering");
    if (k <= 1) {
      expect(dispatches == 1 && outcome.restored && read_clipboard_text(window) == L"old",
             "zero-send restoration after publish wait");
    }
    if (k == 2) {
      expect(dispatches == 0 && read_clipboard_text(window) == L"user copy",
             "user copy during publication wait was overwritten or pasted");
    }
    if (k == 3) {
      expect(dispatches == 0 && outcome.restored && read_clipboard_text(window) == L"old",
             "cancel during publication wait lost clipboard");
    }
  }
  write_standard_output("PASS 4 publication wait/render/copy/cancel cases\n");
}

// Rounds 0 to 3 each start a reader with its own format sequence; round 4 reports a sent chord
// that nobody reads.
void run_multi_format_suite(HDESK desktop, HWND window) {
  for (int i = 0; i < 5; ++i) {
    seed_clipboard_text(window, L"old");
    // Starts true because round 4 has no reader to set it.
    bool match = true;
    bool fast_notice = false;
    const Clock::time_point t0 = Clock::now();
    ReaderThread reader;
    std::unique_ptr<ClipboardTransaction> transaction = init_clipboard_transaction(kReaderPayload, 0, nullptr);

    TransactionHooks hooks;
    hooks.dispatch_paste = [&]() -> std::uint32_t {
      if (i != 4) reader = run_format_sequence_reader(desktop, i, match);
      return 4;
    };
    hooks.on_read = [&](const Outcome& current) {
      // The notice must come before the restore and within 300 ms, so a reader of two formats does
      // not delay it.
      fast_notice = !current.restored && nanoseconds_since(t0) < 300'000'000;
    };
    const Outcome outcome = run_clipboard_transaction(*transaction, hooks);
    // Once the transaction is gone it can no longer render on demand. What round 4 finds on the
    // clipboard must therefore have been stored there as real data.
    transaction.reset();
    reader.join();
    const std::int64_t elapsed_ns = nanoseconds_since(t0);

    expect(match && (i == 4 || fast_notice), "text read or fast notice failed");
    if (i <= 1) {
      // Both formats were rendered, and the later read has to push the restore back, which shows
      // as at least 820 ms in total.
      expect(outcome.render_count == 2 && elapsed_ns >= 820'000'000 && outcome.restored,
             "second format did not refresh restore");
    }
    if (i == 2) {
      expect(!outcome.restored && read_clipboard_text(window) == L"user copy", "new user copy overwritten");
    }
    if (i == 3) {
      // A single render must not pay for that extension: the limit is just under 1001 ms, so 1000
      // whole milliseconds still pass.
      expect(outcome.render_count == 1 && outcome.restored && elapsed_ns <= 1'000'999'999,
             "ordinary Unicode paste slowed");
    }
    if (i == 4) {
      // Without a read there is no sign of a paste, so the payload stays for the user instead of
      // the old text, in both formats.
      expect(!outcome.read && !outcome.restored && read_clipboard_text(window) == kReaderPayload,
             "no-read materialization");
      expect(clipboard_ansi_is_payload(window), "ANSI materialization lost");
    }
  }
  write_standard_output("PASS 5 actual multi-format clipboard lifecycle cases\n");
}

}  // namespace mirelle::flow
