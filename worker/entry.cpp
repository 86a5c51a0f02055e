/*
 * Runs the worker process from its arguments to its exit code. mirelle_main takes out the
 * snapshot-worker switches first, then lets routed_run pick a fixture, a self-test or the normal
 * insertion. The normal path fixes the target window, reads the framed text from standard input
 * and, if the target is still in front, passes both to run_insertion, which joins the transaction,
 * the evidence monitor and the event lines through hooks. Failures travel as exceptions and become
 * exit codes in mirelle_main.
 */
#include "worker/entry.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "worker/automation_com.h"
#include "worker/clipboard_transaction.h"
#include "worker/event_writer.h"
#include "worker/fixture_run.h"
#include "worker/framing.h"
#include "worker/input_evidence.h"
#include "worker/isolated_snapshot.h"
#include "worker/paste_dispatch.h"
#include "worker/private_desktop.h"
#include "worker/run_steps.h"
#include "worker/self_tests.h"
#include "worker/transaction_run.h"
#include "worker/win32_support.h"

namespace mirelle {
namespace {

constexpr std::uint32_t kEvidenceBudgetMs = 250;
// The evidence monitor compares at most 15000 units: the text and its
// terminating zero.
constexpr SIZE_T kMaxEvidenceBlockBytes = 30002;

// Writes once and ignores the result: without a usable standard error the text is simply lost.
void write_standard_error(std::string_view text) {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// The byte source for read_framed_payload. A missing handle, a failed read and the end of a file
// all come back as 0, and one call may return fewer bytes than asked.
std::size_t read_standard_input(char* buffer, std::size_t capacity) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return 0;
  DWORD got = 0;
  // ReadFile takes a 32-bit count. Without the cap a capacity of 0x100000000 would be cast to 0
  // and the read would look like the end of the input.
  const DWORD want = capacity > 0x10000000 ? 0x10000000 : static_cast<DWORD>(capacity);
  // A pipe reports its closed write end as a failure, a file as 0 bytes.
  if (!ReadFile(input, buffer, want, &got, nullptr)) return 0;
  return got;
}

// The window comes as a decimal number in argument 2; with fewer arguments the current foreground
// window is used. Text that does not parse throws, which mirelle_main turns into exit code 1.
HWND parse_target_window(int argc, wchar_t** argv) {
  if (argc < 3) return GetForegroundWindow();
  const std::optional<std::uint64_t> value =
      parse_leading_decimal(as_u16(std::wstring_view(argv[2] ? argv[2] : L"")));
  if (!value) throw std::invalid_argument("target window");
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(*value));
}

// Gives 0 for a null or vanished window, which normal_run reports as target_missing.
DWORD process_of(HWND window) {
  if (!window) return 0;
  DWORD process_id = 0;
  if (!GetWindowThreadProcessId(window, &process_id)) return 0;
  return process_id;
}

// Copies the prepared text out of the transaction's block. An empty result covers no text, a
// failed lock and a block over the limit alike.
std::u16string evidence_text(const ClipboardTransaction& transaction) {
  HGLOBAL block = transaction.text_block();
  if (!block || GlobalSize(block) > kMaxEvidenceBlockBytes) return {};
  const auto* units = static_cast<const char16_t*>(GlobalLock(block));
  if (!units) return {};
  const std::size_t capacity = GlobalSize(block) / 2;
  // GlobalSize can report more than was requested, so the text ends at the first zero unit and the
  // block size is only the bound.
  std::size_t length = 0;
  while (length < capacity && units[length] != 0) ++length;
  std::u16string text(units, length);
  GlobalUnlock(block);
  return text;
}

// Builds the monitor's read callback. The target must be in front both before and after the
// isolated read; otherwise the snapshot could describe the field of a window the user switched to
// meanwhile, and the read counts as failed.
SnapshotReader evidence_reader(HWND target) {
  return [target](EditableInputSnapshot& snapshot, bool baseline) {
    if (GetForegroundWindow() != target) return false;
    // The worker process could only report "no usable input".
    if (!automation_readings_possible()) return false;
    const wchar_t* worker_switch =
        baseline ? L"--clipboard-baseline-worker" : L"--clipboard-verification-worker";
    const SnapshotWorkerResult result =
        run_isolated_snapshot_worker(worker_switch, baseline, kEvidenceBudgetMs, snapshot);
    return result == SnapshotWorkerResult::snapshot_read && GetForegroundWindow() == target;
  };
}

// Steps after the framing: the transaction with its evidence monitor, its
// events and the final materialisation of the text.
void run_insertion(EventContext& context, HWND target, std::string payload, HANDLE cancel_event) {
  const PasteShortcut shortcut = paste_shortcut_for_process(context.target_pid);
  // A wait of 0 ms only polls the event. Without a cancel event the run cannot be cancelled. The
  // handle is borrowed, so normal_run keeps it open until the insertion is over.
  CancelPredicate cancel_requested = [cancel_event] {
    return cancel_event != nullptr && WaitForSingleObject(cancel_event, 0) == WAIT_OBJECT_0;
  };
  std::unique_ptr<ClipboardTransaction> transaction =
      init_clipboard_transaction_utf8(payload, context.target_pid, std::move(cancel_requested));
  std::string().swap(payload);  // the text now lives in the transaction

  // The baseline is read here, before the clipboard is touched.
  std::unique_ptr<InputEvidenceMonitor> monitor;
  try {
    monitor = std::make_unique<InputEvidenceMonitor>(reinterpret_cast<std::uint64_t>(target),
                                                     evidence_text(*transaction), evidence_reader(target));
  } catch (const std::bad_alloc&) {
    monitor.reset();  // the run goes on without evidence
  }
  // The context belongs to the caller and outlives the monitor, hence the reset to null at the end
  // of this function.
  context.monitor = monitor.get();

  Outcome& outcome = transaction->outcome();
  outcome.expected_key_events = expected_key_events(shortcut);
  outcome.paste_shortcut = shortcut;

  // The hooks capture this function's locals by reference and must not be called after it returns.
  TransactionHooks hooks;
  hooks.dispatch_paste = [&] {
    return dispatch_paste_to_target(target, context.target_pid, *transaction, shortcut);
  };
  hooks.on_progress = [&](const Outcome& current) { emit_broker_event(context, current, Event::progress); };
  hooks.on_dispatched = [&](const Outcome& copy) { emit_clipboard_context(context, *transaction, copy); };
  hooks.on_read = [&](const Outcome& current) { emit_broker_event(context, current, Event::read); };
  // Without a monitor an insertion is never reported as observed.
  hooks.insertion_observed = [&] { return monitor && monitor->inserted(); };

  run_clipboard_transaction(*transaction, hooks);
  // Not restored: the text must stay readable after this process ends.
  transaction->render_all_formats();
  // Sent after the text was rendered for good and before the monitor is detached, so the last
  // event still carries the evidence.
  emit_broker_event(context, transaction->outcome(), Event::complete);

  if (monitor) monitor->stop();
  context.monitor = nullptr;
}

int normal_run(int argc, wchar_t** argv) {
  // First, before anything can fail: a caller waiting for it learns that the
  // worker started.
  emit_ready_event();

  // Fixed before the wait for the payload, which may be long. The later foreground check then
  // compares against the window that was meant at the start.
  HWND target = parse_target_window(argc, argv);
  const DWORD target_pid = process_of(target);

  EventHandle cancel_event(open_cancel_event(argc, argv));

  EventContext context;
  context.target_pid = target_pid;
  // Taken before the payload is read, so the elapsed time in the events includes the wait for the
  // text.
  context.start_ms = steady_now_ms();

  // While the text is still on its way (or, for a worker started ahead of
  // its insertion, while the user still speaks), so that the transaction's
  // owner window is made without that wait once the text is here.
  connect_window_system();
  std::string payload = read_standard_input_payload();

  // Nothing is touched for a target that is gone or no longer in front.
  if (target_pid == 0 || GetForegroundWindow() != target) {
    // No transaction exists yet, so the outcome is built by hand. The exit code stays 0 because
    // the complete event carries the status.
    Outcome outcome = init_outcome();
    outcome.status = target_pid == 0 ? Status::target_missing : Status::target_changed;
    outcome.target_changed = target_pid != 0;
    outcome.phase = Phase::target;
    emit_broker_event(context, outcome, Event::complete);
    return 0;
  }
  run_insertion(context, target, std::move(payload), cancel_event.get());
  return 0;
}

UINT parse_format_number(const wchar_t* text) {
  const std::wstring_view digits(text ? text : L"");
  const std::optional<std::uint64_t> value = parse_leading_decimal(as_u16(digits));
  // A larger number is refused, not truncated: 4294967309 would otherwise become format 13.
  if (!value || *value > 0xFFFFFFFFu) throw std::invalid_argument("format number");
  return static_cast<UINT>(*value);
}

// The argument count must match exactly. "--self-test" with one more argument is not recognised
// here and reaches normal_run, which parses that argument as the target window.
bool is_switch(int argc, wchar_t** argv, int wanted_argc, std::wstring_view name) {
  return argc == wanted_argc && argv[1] && std::wstring_view(argv[1]) == name;
}

int routed_run(int argc, wchar_t** argv) {
  if (is_switch(argc, argv, 3, L"--fixture-reader")) return run_fixture_reader(parse_format_number(argv[2]));
  if (is_switch(argc, argv, 2, L"--self-test")) return run_private_desktop_self_test();
  if (is_switch(argc, argv, 2, L"--self-test-bitmap")) return run_bitmap_self_test();
  if (is_switch(argc, argv, 2, L"--self-test-compatibility")) return run_compatibility_self_test();
  if (is_switch(argc, argv, 2, L"--self-test-flow")) return run_flow_self_test();
  // Tests for a minimum count, because the cancel event's two arguments may follow the scenario
  // name.
  if (argc >= 3 && argv[1] && std::wstring_view(argv[1]) == L"--fixture") return run_fixture(argc, argv);
  return normal_run(argc, argv);
}

}  // namespace

// Looks for the switch only at argument 3 of exactly five; any other shape means no cancel event
// and gives null. The caller owns the returned handle.
HANDLE open_cancel_event(int argc, wchar_t** argv) {
  if (argc != 5 || !argv[3] || std::wstring_view(argv[3]) != L"--cancel-event") return nullptr;
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, argv[4] ? argv[4] : L"");
  // A named event that cannot be opened ends the process with code 2, so the run never goes on
  // without the cancel its caller asked for.
  if (!event) throw EarlyExit{2};
  return event;
}

// An empty length line ends as exit code 1 with a line on standard error, every other framing
// error as a silent exit code 2.
std::string read_standard_input_payload() {
  FramedPayload framed = read_framed_payload(read_standard_input);
  if (framed.status == FramingStatus::empty_length) throw std::invalid_argument("length line");
  if (framed.status != FramingStatus::ok) throw EarlyExit{2};
  return std::move(framed.payload);
}

void write_failure_line(const char* text) {
  if (!text) {
    write_standard_error("mirelle failed\n");
    return;
  }
  // Read before the string is built and written, since those calls may change it. A thrown
  // "fixture seed open" with last error 5 gives "mirelle failed: fixture seed open error=5".
  const DWORD error = GetLastError();
  write_standard_error(std::string("mirelle failed: ") + text + " error=" + std::to_string(error) + "\n");
}

int mirelle_main(int argc, wchar_t** argv) {
  if (is_snapshot_worker_switch(argc, argv)) return run_snapshot_worker(argc, argv);
  // Affects only C runtime streams; the reads and writes in this file go through ReadFile and
  // WriteFile directly.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  try {
    return routed_run(argc, argv);
  } catch (const EarlyExit& early) {
    return early.code;
  } catch (const char* text) {
    write_failure_line(text);
    return 1;
  } catch (...) {
    // The text of a standard exception, such as "length line", is dropped here; only thrown string
    // literals reach standard error.
    write_failure_line(nullptr);
    return 1;
  }
}

}  // namespace mirelle
