/*
 * Runs one reading in a child process and hands the result back through a named shared memory
 * block. The parent half creates and initialises the block, starts its own executable with the
 * block's name on the command line, waits, and looks at the block only after exit code 0. The
 * child half opens the block by that name, does the reading its switch asks for, writes a snapshot
 * or a no-input status, and reports success or failure through its exit code. Both halves rely on
 * the same switches, argument order and block size, so these must change together.
 */
#include "worker/isolated_snapshot.h"

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <span>
#include <string>
#include <vector>

#include "worker/automation_com.h"
#include "worker/entry.h"
#include "worker/input_reader.h"
#include "worker/snapshot_block.h"
#include "worker/win32_support.h"

namespace mirelle {
namespace {

constexpr wchar_t kMappingPrefix[] = L"Local\\VelmoraCorrectionSnapshot-";
constexpr wchar_t kBaselineSwitch[] = L"--clipboard-baseline-worker";
constexpr wchar_t kVerificationSwitch[] = L"--clipboard-verification-worker";
constexpr wchar_t kCorrectionSwitch[] = L"--correction-snapshot-worker";
constexpr wchar_t kTestSuccessSwitch[] = L"--correction-snapshot-worker-test-success";
constexpr wchar_t kTestHangSwitch[] = L"--correction-snapshot-worker-test-hang";
constexpr wchar_t kTestCrashSwitch[] = L"--correction-snapshot-worker-test-crash";
constexpr DWORD kMaxModulePath = 32768;
// Neither kill code reaches the caller's exit_code, because the kill path returns before that is
// filled in.
constexpr DWORD kKilledOnTimeout = 1460;  // ERROR_TIMEOUT
constexpr DWORD kKilledOnWaitFailure = 1067;  // ERROR_PROCESS_ABORTED
constexpr DWORD kKillWaitMs = 1000;

// Advances only when no GUID could be made; it keeps two names apart that are built by one process
// within the same tick.
std::atomic<std::uint32_t> mapping_name_counter{0};

// Exact, case-sensitive match; a null pointer equals nothing, not even another null.
bool equals(const wchar_t* a, const wchar_t* b) { return a && b && std::wstring_view(a) == b; }

// The text is 25 UTF-16 units long, matching full_units, and caret 8 lies just after "isolated".
// captured_at is the one value that differs between runs, so a comparison cannot expect a constant
// there.
EditableInputSnapshot fixed_test_snapshot() {
  EditableInputSnapshot s;
  s.platform = "windows";
  s.process_name = "fixture.exe";
  s.app_name = "Fixture";
  s.element_key = "fixture:1";
  s.has_text = true;
  s.source = TextSource::text_pattern;
  s.write_state = WriteState::writable;
  s.coordinates_known = true;
  s.confirmed = true;
  s.empty_field = true;
  s.text = u"isolated worker roundtrip";
  s.full_units = 25;
  s.caret = 8;
  s.selection = 6;
  s.document_caret = -1;
  s.text_offset = 0;
  s.read_limit = 200000;
  s.captured_at = GetTickCount64();
  s.window_handle = 12345;
  return s;
}

// Writes the block and flushes it: the whole view after a complete write,
// the header alone after an overflow (only the status word matters then).
bool write_and_flush(void* view, const EditableInputSnapshot& snapshot, BlockStatus status) {
  std::span<std::byte> block(static_cast<std::byte*>(view), kSnapshotBlockBytes);
  // An overflow returns false, which the worker turns into exit code 7, so the parent never reads
  // the incomplete block.
  const bool fitted = write_snapshot_block(block, snapshot, status);
  FlushViewOfFile(view, fitted ? 0 : kSnapshotHeaderBytes);
  return fitted;
}

// Ending the process here makes the exception code the exit code, for example 0xC0000005 for an
// access violation. The return value matters only if the termination itself fails.
LONG WINAPI end_with_exception_code(EXCEPTION_POINTERS* exception) {
  TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

// Owns both the handle and the view, and must not be copied, or both would be released twice. The
// null checks let a function return early after any step of the setup.
struct MappedBlock {
  HANDLE mapping = nullptr;
  void* view = nullptr;
  ~MappedBlock() {
    if (view) UnmapViewOfFile(view);
    if (mapping) CloseHandle(mapping);
  }
};

}  // namespace

bool is_snapshot_worker_switch(int argc, wchar_t** argv) {
  if (argc < 2 || !argv || !argv[1]) return false;
  // A new mode needs an entry here and a branch in run_snapshot_worker, which answers an unknown
  // switch with exit code 6.
  for (const wchar_t* name : {kBaselineSwitch, kVerificationSwitch, kCorrectionSwitch, kTestSuccessSwitch,
                              kTestHangSwitch, kTestCrashSwitch}) {
    if (equals(argv[1], name)) return true;
  }
  return false;
}

std::wstring make_snapshot_mapping_name() {
  GUID guid;
  wchar_t text[64] = {};
  // The returned count includes the terminating null: 38 characters of braced GUID plus one make
  // 39.
  if (SUCCEEDED(CoCreateGuid(&guid)) && StringFromGUID2(guid, text, 64) == 39) {
    return std::wstring(kMappingPrefix) + text;
  }
  return std::wstring(kMappingPrefix) + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(mapping_name_counter.fetch_add(1));
}

SnapshotWorkerResult run_isolated_snapshot_worker(const wchar_t* switch_name, bool flag,
                                                  std::uint32_t budget_ms,
                                                  EditableInputSnapshot& snapshot,
                                                  std::optional<std::uint32_t>* exit_code) {
  snapshot = EditableInputSnapshot{};
  if (exit_code) exit_code->reset();

  // 32768 wide characters take 64 KB, so the buffer lives on the heap.
  std::vector<wchar_t> path(kMaxModulePath);
  const DWORD path_length = GetModuleFileNameW(nullptr, path.data(), kMaxModulePath);
  // A truncated path is reported as the full buffer size, so a length equal to the limit is a
  // failure too.
  if (path_length == 0 || path_length >= kMaxModulePath) return SnapshotWorkerResult::failed;
  const std::wstring executable(path.data(), path_length);

  const std::wstring name = make_snapshot_mapping_name();
  MappedBlock block;
  block.mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                     static_cast<DWORD>(kSnapshotBlockBytes), name.c_str());
  // A valid handle also comes back when the name already exists; only the last error tells, so no
  // other API call may come between creation and the check below.
  if (!block.mapping) return SnapshotWorkerResult::failed;
  // A block is never shared with an earlier run, whoever made it.
  if (GetLastError() == ERROR_ALREADY_EXISTS) return SnapshotWorkerResult::failed;
  block.view = MapViewOfFile(block.mapping, FILE_MAP_ALL_ACCESS, 0, 0, kSnapshotBlockBytes);
  if (!block.view) return SnapshotWorkerResult::failed;
  // Must happen before the child starts, since afterwards it would overwrite what the child wrote.
  init_snapshot_block(std::span<std::byte>(static_cast<std::byte*>(block.view), kSnapshotBlockBytes));

  // Only the executable is quoted, so the switch and block name must contain no spaces. The child
  // sees the switch as argv[1], the name as argv[2] and the flag as argv[3].
  std::wstring command_line = L"\"" + executable + L"\" " + switch_name + L" " + name + (flag ? L" 1" : L" 0");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // No console at all rather than a hidden one (CREATE_NO_WINDOW): the worker
  // writes nothing there, and under Wine the console host of a worker killed
  // at its budget stays behind for good, one leaked process per time-out.
  if (!CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                      nullptr, nullptr, &startup, &process)) {
    return SnapshotWorkerResult::failed;
  }
  CloseHandle(process.hThread);

  // A budget of 0xFFFFFFFF equals INFINITE and would switch off the time-out.
  const DWORD waited = WaitForSingleObject(process.hProcess, budget_ms);
  if (waited == WAIT_TIMEOUT || waited != WAIT_OBJECT_0) {
    const bool timed_out = waited == WAIT_TIMEOUT;
    TerminateProcess(process.hProcess, timed_out ? kKilledOnTimeout : kKilledOnWaitFailure);
    // Termination is asynchronous, so this gives the child up to a second to be gone; a timed-out
    // call can therefore last about budget_ms plus 1000 ms.
    WaitForSingleObject(process.hProcess, kKillWaitMs);
    CloseHandle(process.hProcess);
    return timed_out ? SnapshotWorkerResult::timed_out : SnapshotWorkerResult::failed;
  }
  DWORD code = kKilledOnWaitFailure;
  if (!GetExitCodeProcess(process.hProcess, &code)) code = kKilledOnWaitFailure;
  CloseHandle(process.hProcess);
  // Stored before the zero test, so the caller also learns the code of a crashed worker.
  if (exit_code) *exit_code = code;
  if (code != 0) return SnapshotWorkerResult::failed;

  BlockStatus status = BlockStatus::empty;
  std::span<const std::byte> view(static_cast<const std::byte*>(block.view), kSnapshotBlockBytes);
  if (!read_snapshot_block(view, snapshot, &status)) {
    snapshot = EditableInputSnapshot{};  // must not be used
    return SnapshotWorkerResult::failed;
  }
  return status == BlockStatus::snapshot ? SnapshotWorkerResult::snapshot_read : SnapshotWorkerResult::no_input;
}

// Exit codes: 2 too few arguments, 3 empty name, 4 block not opened, 5 block not mapped, 6 unknown
// switch, 7 result did not fit. Finding no input still exits 0; the block's status carries that
// difference.
int run_snapshot_worker(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  // A crash inside a provider must end this process quietly, without a dialog
  // and without a debugger (Wine starts one despite the error mode), and with
  // the exception code as its exit code, which the caller reports.
  SetErrorMode(SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS);
  SetUnhandledExceptionFilter(end_with_exception_code);
  const std::wstring name = argv[2] ? argv[2] : L"";
  if (name.empty()) return 3;
  MappedBlock block;
  // Opens but never creates, so a worker started without a waiting parent's block stops with 4.
  block.mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
  if (!block.mapping) return 4;
  block.view = MapViewOfFile(block.mapping, FILE_MAP_ALL_ACCESS, 0, 0, kSnapshotBlockBytes);
  if (!block.view) return 5;

  const wchar_t* mode = argv[1];
  if (equals(mode, kTestHangSwitch)) {
    for (;;) Sleep(INFINITE);  // the caller's budget ends it
  }
  if (equals(mode, kTestCrashSwitch)) {
    RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    return 1;
  }
  if (equals(mode, kTestSuccessSwitch)) {
    return write_and_flush(block.view, fixed_test_snapshot(), BlockStatus::snapshot) ? 0 : 7;
  }

  ReadRequest request;
  if (equals(mode, kBaselineSwitch) || equals(mode, kVerificationSwitch)) {
    request.mode = ReadMode::evidence;
    request.baseline = equals(mode, kBaselineSwitch);
  } else if (equals(mode, kCorrectionSwitch)) {
    request.mode = ReadMode::correction;
    // The flag counts only in correction mode; the evidence modes ignore it.
    request.read_selection = argc > 3 && equals(argv[3], L"1");
  } else {
    return 6;
  }

  EditableInputSnapshot snapshot;
  bool read = false;
  {
    AutomationSession session;
    if (session.automation_available()) {
      read = read_focused_input_snapshot(session.automation(), system_reader_platform(), snapshot, request);
    }
  }  // closed before the block is written
  // Drops anything a failed reading may have left behind, so no_input travels with default values.
  if (!read) snapshot = EditableInputSnapshot{};
  return write_and_flush(block.view, snapshot, read ? BlockStatus::snapshot : BlockStatus::no_input) ? 0 : 7;
}

}  // namespace mirelle
