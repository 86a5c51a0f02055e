// Reader identity suites of the flow self-test. The test process plays the
// target: its own reader threads are the target's reads, a fixture reader of
// the sibling program is a foreign reader, one of the own program file is
// another process of the target's executable.

#include <memory>
#include <string>

#include "worker/clipboard_transaction.h"
#include "worker/event_writer.h"
#include "worker/flow_suites.h"
#include "worker/private_desktop.h"
#include "worker/simulated_readers.h"
#include "worker/transaction_run.h"

namespace mirelle::flow {
namespace {

// Selects which set of expectations the loop applies after a row's transaction: old text put back,
// nothing put back because a foreign reader alone was seen, or a newer copy left in place.
enum class Group { read, foreign_only, grace };

struct ReaderCase {
  bool reader_process;
  bool own_executable;
  // Used just when reader_process is true; the rows without a fixture process carry 0 here.
  UINT process_format;
  bool simulated_reader;
  bool cancel;
  Group group;
  // Compared in the foreign_only branch alone. The other two branches test against their own
  // literals, so changing this value in a read or grace row alters no check.
  const wchar_t* clipboard_after;  // foreign-only group
};

// Row order is part of the test: the index goes to run_payload_reader, and rows 4 and 7 have
// checks of their own below. A row inserted in the middle shifts those meanings, and the loop
// bound of 10 must follow the table's length. Rows 3 and 9 expect "user copy", which the loop
// itself does not put on the clipboard.
constexpr ReaderCase kReaderCases[] = {
    {true, false, CF_TEXT, true, false, Group::read, L"old"},
    {true, false, CF_UNICODETEXT, true, false, Group::foreign_only, kReaderPayload},
    {true, false, CF_UNICODETEXT, false, true, Group::foreign_only, kReaderPayload},
    {true, false, CF_UNICODETEXT, true, false, Group::foreign_only, L"user copy"},
    {true, true, CF_UNICODETEXT, false, false, Group::read, L"old"},
    {true, false, CF_UNICODETEXT, true, false, Group::foreign_only, kReaderPayload},
    {false, false, 0, true, false, Group::read, L"old"},
    {false, false, 0, true, false, Group::read, L"old"},
    {true, false, CF_TEXT, true, false, Group::foreign_only, kReaderPayload},
    {false, false, 0, true, false, Group::grace, L"user copy"},
};

}  // namespace

void read_with_fixture_process(bool use_own_executable, UINT format) {
  PROCESS_INFORMATION process{};
  launch_fixture_reader(process, use_own_executable, format);
  try {
    wait_for_fixture_reader(process);
  } catch (...) {
    // The handles are plain values without a destructor, so a failed wait has to close them here
    // before the exception travels on.
    close_fixture_reader(process);
    throw;
  }
  close_fixture_reader(process);
}

void run_reader_identity_suite(HDESK desktop, HWND window) {
  for (int i = 0; i < 10; ++i) {
    const ReaderCase& c = kReaderCases[i];
    seed_clipboard_text(window, L"old");
    // Starts true because rows 2 and 4 start no simulated reader and so nothing would set it.
    bool match = true;
    // Declared before the transaction, whose cancel callback holds a reference to it, so it
    // outlives that callback.
    bool cancel = false;
    std::uint32_t dispatches = 0;
    std::uint32_t read_notices = 0;
    ReaderThread reader;
    std::unique_ptr<ClipboardTransaction> transaction =
        init_clipboard_transaction(kReaderPayload, GetCurrentProcessId(), [&] { return cancel; });

    TransactionHooks hooks;
    hooks.on_read = [&](const Outcome&) { ++read_notices; };
    hooks.dispatch_paste = [&]() -> std::uint32_t {
      ++dispatches;
      // This returns after the fixture process has exited, so in rows with both readers the
      // foreign read comes before the simulated one.
      if (c.reader_process) read_with_fixture_process(c.own_executable, c.process_format);
      if (c.simulated_reader) reader = run_payload_reader(desktop, i, match);
      // Raised after the paste was dispatched, so row 2 tests a cancel during the wait for a
      // reader and still expects one dispatch.
      if (c.cancel) cancel = true;
      return 4;
    };
    const Outcome outcome = run_clipboard_transaction(*transaction, hooks);
    // The reader thread reports through match, so it must be joined before match is tested.
    reader.join();
    // Destroyed before the clipboard is read back, so the checks below also cover what the
    // teardown leaves there.
    transaction.reset();

    expect(match && dispatches == 1, "late target received old text or paste repeated");
    const std::wstring clipboard = read_clipboard_text(window);
    switch (c.group) {
      case Group::read:
        // Row 7 may end without target_read, yet it still needs the single read notice, the read
        // status and the restored text.
        expect(read_notices == 1 && (outcome.target_read || i == 7) && outcome.restored &&
                   outcome.status == Status::read && clipboard == L"old",
               "compatible target restore regressed");
        break;
      case Group::foreign_only:
        expect(read_notices == 0 && outcome.foreign_read && !outcome.target_read && !outcome.restored &&
                   outcome.status == Status::unverified && clipboard == c.clipboard_after,
               "foreign-only read accepted or old clipboard restored");
        break;
      case Group::grace:
        expect(read_notices == 1 && outcome.target_read && !outcome.restored && clipboard == L"user copy",
               "new user copy overwritten during normal restore grace");
        break;
    }
    // Row 4 is the one whose fixture process runs the target's own program file; its read must
    // count as the target's.
    if (i == 4) expect(!outcome.foreign_read, "same-image consumer rejected");
  }
  write_standard_output(
      "PASS 10 foreign/late/same-image/unknown/cancel/copy reader cases (including plexmor ANSI + unknown "
      "Unicode, private clipboard, real processes)\n");
}

void run_continuous_suite(HDESK desktop, HWND window) {
  seed_clipboard_text(window, L"old");
  std::uint32_t dispatches = 0;
  // A lives on across the next three transactions, as a late owner would.
  std::unique_ptr<ClipboardTransaction> first =
      init_clipboard_transaction(kReaderPayload, GetCurrentProcessId(), nullptr);
  TransactionHooks first_hooks;
  first_hooks.dispatch_paste = [&]() -> std::uint32_t {
    ++dispatches;
    read_with_fixture_process(false, CF_UNICODETEXT);
    return 4;
  };
  const Outcome first_outcome = run_clipboard_transaction(*first, first_hooks);
  expect(first_outcome.foreign_read && !first_outcome.restored, "continuous fixture needs foreign-only first paste");

  seed_clipboard_text(window, L"user copy between dictations");
  for (int run = 0; run < 3; ++run) {
    // Starts false, unlike in the suite above: here a reader runs in each round and has to report
    // the match itself.
    bool match = false;
    ReaderThread reader;
    std::unique_ptr<ClipboardTransaction> next =
        init_clipboard_transaction(L"next dictation", GetCurrentProcessId(), nullptr);
    TransactionHooks hooks;
    hooks.dispatch_paste = [&]() -> std::uint32_t {
      ++dispatches;
      reader = run_next_dictation_reader(desktop, match);
      return 4;
    };
    const Outcome outcome = run_clipboard_transaction(*next, hooks);
    reader.join();
    expect(match && outcome.restored && read_clipboard_text(window) == L"user copy between dictations",
           "continuous dictation lost user copy or inserted stale text");
  }
  // Released last, so that its teardown meets a clipboard that has long moved on and must leave
  // the user's copy alone.
  first.reset();
  // One dispatch from the first transaction plus three from the loop gives 4; a repeated paste
  // would raise the count.
  expect(dispatches == 4 && read_clipboard_text(window) == L"user copy between dictations",
         "late owner overwrote clipboard or repeated a paste");
  write_standard_output(
      "PASS continuous 4-transaction user-copy/late-owner isolation (private clipboard, no real keys)\n");
}

}  // namespace mirelle::flow
