/*
 * Plays one named scenario of a whole insertion on a private desktop and returns 0 if the
 * clipboard ended as expected, 4 if not. run_fixture seeds the clipboard and runs the real
 * transaction with hooks that add pauses and start a reader thread in place of the key chord. It
 * then checks what the reader saw and what the clipboard holds. Scenarios are told apart by string
 * comparisons throughout the code; an unknown name gets the plain course, Ctrl+V with a prompt
 * reader.
 */
#include "worker/fixture_run.h"

#include <windows.h>
#include <shlobj.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "worker/clipboard_transaction.h"
#include "worker/event_writer.h"
#include "worker/private_desktop.h"
#include "worker/run_steps.h"
#include "worker/simulated_readers.h"
#include "worker/transaction_run.h"
#include "worker/win32_support.h"

namespace mirelle {
namespace {

constexpr DWORD kModulePathUnits = 32768;
// Three formats of this size make a snapshot of 120 MiB.
constexpr SIZE_T kLargeSeedBytes = 0x2800000;  // 40 MiB each
constexpr DWORD kLongPauseMs = 2800;
constexpr DWORD kSlowPrepareMs = 2100;

// Kept after seeding, because formats_intact compares the clipboard with these bytes at the end.
struct SeededFormat {
  UINT format;
  std::vector<std::uint8_t> bytes;
};

void append_bytes(std::vector<std::uint8_t>& out, const void* bytes, std::size_t size) {
  const auto* begin = static_cast<const std::uint8_t*>(bytes);
  out.insert(out.end(), begin, begin + size);
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) { append_bytes(out, &value, 4); }

// The running program's path as a dropped file, in the three forms a file
// manager puts on the clipboard.
std::vector<SeededFormat> file_drop_formats() {
  std::vector<wchar_t> buffer(kModulePathUnits);
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), kModulePathUnits);
  // GetModuleFileNameW returns the buffer size when it had to cut the path, so that value counts
  // as a failure too.
  if (length == 0 || length == kModulePathUnits) throw "fixture module path";
  const std::wstring path(buffer.data(), length);

  std::vector<SeededFormat> formats(3);
  formats[0].format = CF_HDROP;
  std::vector<std::uint8_t>& drop = formats[0].bytes;
  // The header is five 4-byte values, 20 bytes in all, so the path starts at byte 20.
  append_u32(drop, sizeof(DROPFILES));  // pFiles: the list follows the header
  append_u32(drop, 0);                  // pt.x
  append_u32(drop, 0);                  // pt.y
  append_u32(drop, 0);                  // fNC
  append_u32(drop, 1);                  // fWide
  append_bytes(drop, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
  drop.push_back(0);  // the list ends with a second zero unit
  drop.push_back(0);

  formats[1].format = RegisterClipboardFormatW(L"FileNameW");
  append_bytes(formats[1].bytes, path.c_str(), (path.size() + 1) * sizeof(wchar_t));

  formats[2].format = RegisterClipboardFormatW(L"FileName");
  // The length -1 makes the count include the terminating zero. If the conversion fails, a single
  // zero byte is seeded instead.
  const int ansi = WideCharToMultiByte(CP_ACP, 0, path.c_str(), -1, nullptr, 0, nullptr, nullptr);
  formats[2].bytes.resize(ansi > 0 ? static_cast<std::size_t>(ansi) : 1);
  if (ansi > 0) {
    WideCharToMultiByte(CP_ACP, 0, path.c_str(), -1, reinterpret_cast<char*>(formats[2].bytes.data()), ansi,
                        nullptr, nullptr);
  }
  return formats;
}

std::vector<SeededFormat> large_formats() {
  std::vector<SeededFormat> formats;
  for (const wchar_t* name : {L"VelmoraLarge1", L"VelmoraLarge2", L"VelmoraLarge3"}) {
    formats.push_back({RegisterClipboardFormatW(name), std::vector<std::uint8_t>(kLargeSeedBytes, 'Z')});
  }
  return formats;
}

// Failures are thrown as string literals, which mirelle_main prints. Every path that throws after
// the open closes the clipboard first, or other programs would stay locked out.
void seed_formats(HWND owner, const std::vector<SeededFormat>& formats) {
  if (!OpenClipboard(owner)) throw "fixture seed open";
  EmptyClipboard();
  for (const SeededFormat& entry : formats) {
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, entry.bytes.size());
    if (!memory) {
      CloseClipboard();
      throw "fixture seed allocation";
    }
    void* target = GlobalLock(memory);
    if (!target) {
      GlobalFree(memory);
      CloseClipboard();
      throw "fixture seed lock";
    }
    std::memcpy(target, entry.bytes.data(), entry.bytes.size());
    GlobalUnlock(memory);
    // On success the system owns the memory and it must not be freed here; only a refused block is
    // still ours.
    if (!SetClipboardData(entry.format, memory)) {
      GlobalFree(memory);
      CloseClipboard();
      throw "fixture seed publish";
    }
  }
  CloseClipboard();
}

// Demands the exact size and the same bytes for each format. The handles still belong to the
// clipboard, so they are unlocked but never freed.
bool formats_intact(HWND window, const std::vector<SeededFormat>& formats) {
  if (!OpenClipboard(window)) return false;
  bool intact = true;
  for (const SeededFormat& entry : formats) {
    HANDLE data = GetClipboardData(entry.format);
    const void* bytes = data ? GlobalLock(data) : nullptr;
    if (!bytes) {
      intact = false;
      break;
    }
    intact = GlobalSize(data) == entry.bytes.size() &&
             std::memcmp(bytes, entry.bytes.data(), entry.bytes.size()) == 0;
    GlobalUnlock(data);
    // Leaves the loop only after the unlock, and the clipboard is closed in one place below.
    if (!intact) break;
  }
  CloseClipboard();
  return intact;
}

bool starts_with(std::wstring_view text, std::wstring_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The target of the scenario: reads the payload once, then plays the user
// ("user-copy") or a program that keeps the clipboard open ("restore-failure").
ReaderThread run_fixture_target_reader(HDESK desktop, const std::wstring& scenario, bool& saw_payload,
                                       const std::wstring& payload) {
  // The thread works on run_fixture's own variables, which must live until it is joined.
  return ReaderThread(desktop, [&scenario, &saw_payload, &payload](HWND window) {
    const bool late = scenario == L"late-read" || scenario == L"slow-prepare-late-read";
    Sleep(late ? 850 : 10);
    std::wstring text;
    try_read_clipboard_text(window, text);
    saw_payload = text == payload;
    if (scenario == L"user-copy") {
      Sleep(80);
      // A copy by another window changes the clipboard after the payload was read. The transaction
      // must then leave it alone, and run_fixture expects "user copy" at the end.
      seed_clipboard_text(window, L"user copy");
    }
    if (scenario == L"restore-failure" && OpenClipboard(window)) {
      // One round of open_clipboard_with_retry pumps for about 40 x 5 = 200 ms, so it runs out
      // long before this hold ends.
      Sleep(1400);
      CloseClipboard();
    }
  });
}

}  // namespace

int run_fixture(int argc, wchar_t** argv) {
  const std::wstring scenario(argv[2] ? argv[2] : L"");
  // A caller that sees "ready" knows the worker is isolated.
  HDESK desktop = enter_private_test_desktop();
  emit_ready_event();

  HWND target = create_fixture_window();
  DWORD target_pid = 0;
  if (target) GetWindowThreadProcessId(target, &target_pid);
  if (target) seed_clipboard_text(target, L"old");

  std::vector<SeededFormat> seeded;
  if (scenario == L"file-drop" || scenario == L"file-drop-cancel") seeded = file_drop_formats();
  if (scenario == L"large-snapshot" || scenario == L"large-snapshot-cancel") seeded = large_formats();
  // Empties the clipboard first, so in these scenarios "old" is gone and the end is judged by the
  // seeded bytes.
  if (!seeded.empty()) seed_formats(target, seeded);

  EventHandle cancel_event(open_cancel_event(argc, argv));
  EventContext context;
  context.target_pid = target_pid;
  context.start_ms = steady_now_ms();
  std::string payload_utf8 = read_standard_input_payload();
  const std::wstring payload = utf8_to_wide(payload_utf8);
  // Exit code 2 as for bad framing; with an empty payload the comparisons below would prove
  // nothing.
  if (payload.empty()) throw EarlyExit{2};

  if (target_pid == 0 || scenario == L"target-changed") {
    Outcome outcome = init_outcome();
    outcome.status = target_pid == 0 ? Status::target_missing : Status::target_changed;
    outcome.target_changed = target_pid != 0;
    outcome.phase = Phase::target;
    emit_broker_event(context, outcome, Event::complete);
    // No transaction was made, so the old text must be untouched. Without a target window the
    // result is 4.
    return target && read_clipboard_text(target) == L"old" ? 0 : 4;
  }

  const bool terminal = starts_with(scenario, L"ctrl-shift-v-");
  HANDLE cancel_handle = cancel_event.get();
  CancelPredicate cancel_requested = [cancel_handle] {
    return cancel_handle != nullptr && WaitForSingleObject(cancel_handle, 0) == WAIT_OBJECT_0;
  };
  std::unique_ptr<ClipboardTransaction> transaction =
      init_clipboard_transaction_utf8(payload_utf8, 0, std::move(cancel_requested));
  Outcome& outcome = transaction->outcome();
  outcome.paste_shortcut = terminal ? PasteShortcut::ctrl_shift_v : PasteShortcut::ctrl_v;
  outcome.expected_key_events = expected_key_events(outcome.paste_shortcut);

  // Starts as true because the no-read scenarios start no reader that could set it, and the final
  // check must not fail for that.
  bool saw_payload = true;
  ReaderThread reader;
  const bool pause_after_publish =
      scenario == L"delay-after-publish" || scenario == L"file-drop-cancel" || scenario == L"large-snapshot-cancel";
  TransactionHooks hooks;
  // The pauses block this thread without pumping: a render request that
  // arrives meanwhile waits for the pause to end, as with a stalled worker.
  hooks.on_progress = [&](const Outcome& current) {
    // The event goes out before the pause, so the caller sees the phase and has the length of the
    // pause to act, for example to signal the cancel event.
    emit_broker_event(context, current, Event::progress);
    if (current.phase == Phase::snapshot && scenario == L"delay-before-publish") Sleep(kLongPauseMs);
    if (current.phase == Phase::snapshot && scenario == L"slow-prepare-late-read") Sleep(kSlowPrepareMs);
    if (current.phase == Phase::published && pause_after_publish) Sleep(kLongPauseMs);
  };
  // No keys are sent. The reader thread plays the pasting target, and the return value is the
  // number of key events claimed as sent.
  hooks.dispatch_paste = [&]() -> std::uint32_t {
    if (scenario != L"no-read" && scenario != L"ctrl-shift-v-no-read") {
      reader = run_fixture_target_reader(desktop, scenario, saw_payload, payload);
    }
    // The partial scenario reports 4 events whatever the expected count is; its reader still runs.
    return scenario == L"ctrl-shift-v-partial" ? 4 : outcome.expected_key_events;
  };
  hooks.on_dispatched = [&](const Outcome& copy) { emit_clipboard_context(context, *transaction, copy); };
  hooks.on_read = [&](const Outcome& current) {
    emit_broker_event(context, current, Event::read);
    if (scenario == L"delay-after-read" || scenario == L"ctrl-shift-v-delay-after-read") Sleep(kLongPauseMs);
  };

  run_clipboard_transaction(*transaction, hooks);
  transaction->render_all_formats();
  emit_broker_event(context, transaction->outcome(), Event::complete);
  // The thread writes saw_payload, so it must have ended before the checks below read it.
  reader.join();
  // Copied because the reset destroys the transaction. Its owner window is then gone too, and the
  // checks see what the clipboard holds without it.
  const Outcome final_outcome = transaction->outcome();
  transaction.reset();

  // Seeded scenarios, the cancelled ones included, pass only if the snapshot was restored byte for
  // byte.
  if (!seeded.empty()) return saw_payload && final_outcome.restored && formats_intact(target, seeded) ? 0 : 4;
  if (!saw_payload) return 4;
  std::wstring expected = payload;
  // A restore, or a run that sent no keys, must leave the old text. Otherwise the user's copy wins
  // in its scenario, and in the rest the payload itself must have stayed readable.
  if (final_outcome.restored || final_outcome.sent == 0) {
    expected = L"old";
  } else if (scenario == L"user-copy") {
    expected = L"user copy";
  }
  return read_clipboard_text(target) == expected ? 0 : 4;
}

}  // namespace mirelle
