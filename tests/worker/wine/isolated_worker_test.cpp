// The isolated snapshot worker as a real child process (this test program
// answers the worker switches itself), and the real UI Automation and the
// window-message backends reading an Edit control of another process.

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <vector>

#include "tests/helpers/child_process.h"
#include "worker/automation_com.h"
#include "worker/entry.h"
#include "worker/isolated_snapshot.h"
#include "worker/snapshot_block.h"
#include "worker/win32_support.h"

namespace mirelle::testing {
namespace {

using namespace velmora::wine_testing;

TEST(IsolatedSnapshotWorker, SuccessModeHandsBackTheFixedSnapshot) {
  EditableInputSnapshot s;
  std::optional<std::uint32_t> exit_code = 99;
  const std::uint64_t before = GetTickCount64();
  ASSERT_EQ(run_isolated_snapshot_worker(L"--correction-snapshot-worker-test-success", true, 5000, s, &exit_code),
            SnapshotWorkerResult::snapshot_read);
  EXPECT_EQ(exit_code, std::optional<std::uint32_t>(0));
  EXPECT_EQ(s.platform, "windows");
  EXPECT_EQ(s.process_name, "fixture.exe");
  EXPECT_EQ(s.app_name, "Fixture");
  EXPECT_EQ(s.element_key, "fixture:1");
  EXPECT_TRUE(s.has_text);
  EXPECT_EQ(s.source, TextSource::text_pattern);
  EXPECT_EQ(s.write_state, WriteState::writable);
  EXPECT_TRUE(s.coordinates_known);
  EXPECT_TRUE(s.confirmed);
  EXPECT_TRUE(s.empty_field);
  EXPECT_EQ(s.text, u"isolated worker roundtrip");
  EXPECT_EQ(s.full_units, 25);
  EXPECT_EQ(s.caret, 8);
  EXPECT_EQ(s.selection, 6);
  EXPECT_EQ(s.document_caret, -1);
  EXPECT_EQ(s.text_offset, 0);
  EXPECT_EQ(s.read_limit, 200000u);
  EXPECT_GE(s.captured_at, before);
  EXPECT_EQ(s.window_handle, 12345u);
}

TEST(IsolatedSnapshotWorker, HangingWorkerIsKilledAtTheBudget) {
  EditableInputSnapshot s;
  s.text = u"stale";
  std::optional<std::uint32_t> exit_code = 99;
  const std::int64_t start = steady_now_ms();
  EXPECT_EQ(run_isolated_snapshot_worker(L"--correction-snapshot-worker-test-hang", false, 50, s, &exit_code),
            SnapshotWorkerResult::timed_out);
  // The worker hangs for good: the bound tells the kill at the budget from a
  // wait for the worker, not how fast a busy machine starts and ends it.
  EXPECT_LT(steady_now_ms() - start, 10000);
  EXPECT_EQ(exit_code, std::nullopt) << "no exit code of a killed worker";
  EXPECT_EQ(s, EditableInputSnapshot{});
}

TEST(IsolatedSnapshotWorker, CrashingWorkerEndsOnlyItself) {
  EditableInputSnapshot s;
  std::optional<std::uint32_t> exit_code;
  EXPECT_EQ(run_isolated_snapshot_worker(L"--correction-snapshot-worker-test-crash", false, 5000, s, &exit_code),
            SnapshotWorkerResult::failed);
  ASSERT_TRUE(exit_code.has_value()) << "the worker did not start";
  EXPECT_EQ(*exit_code, static_cast<std::uint32_t>(EXCEPTION_ACCESS_VIOLATION));
}

TEST(IsolatedSnapshotWorker, WorkerExitCodes) {
  const std::wstring name = make_snapshot_mapping_name();
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(kSnapshotBlockBytes), name.c_str());
  ASSERT_NE(mapping, nullptr);
  std::wstring program = L"self", mode = L"--correction-snapshot-worker-test-success", unknown = L"--other";
  std::wstring missing = L"Local\\VelmoraNoSuchMapping", empty;
  std::wstring mapping_name = name;
  auto run = [](std::vector<std::wstring*> args) {
    std::vector<wchar_t*> argv;
    for (std::wstring* a : args) argv.push_back(a->data());
    return run_snapshot_worker(static_cast<int>(argv.size()), argv.data());
  };
  EXPECT_EQ(run({&program, &mode}), 2);
  EXPECT_EQ(run({&program, &mode, &empty}), 3);
  EXPECT_EQ(run({&program, &mode, &missing}), 4);
  EXPECT_EQ(run({&program, &unknown, &mapping_name}), 6);
  EXPECT_EQ(run({&program, &mode, &mapping_name}), 0);
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kSnapshotBlockBytes);
  EditableInputSnapshot s;
  EXPECT_TRUE(read_snapshot_block(std::span<const std::byte>(static_cast<const std::byte*>(view), kSnapshotBlockBytes), s));
  EXPECT_EQ(s.element_key, "fixture:1");
  UnmapViewOfFile(view);
  CloseHandle(mapping);
}

TEST(IsolatedSnapshotWorker, MappingNamesAreFresh) {
  const std::wstring a = make_snapshot_mapping_name(), b = make_snapshot_mapping_name();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind(L"Local\\VelmoraCorrectionSnapshot-{", 0), 0u);
  EXPECT_EQ(a.size(), std::wstring(L"Local\\VelmoraCorrectionSnapshot-").size() + 38);
}

TEST(IsolatedSnapshotWorker, SwitchesAreRecognisedExactly) {
  std::wstring program = L"x";
  for (const wchar_t* name : {L"--clipboard-baseline-worker", L"--clipboard-verification-worker",
                              L"--correction-snapshot-worker", L"--correction-snapshot-worker-test-success",
                              L"--correction-snapshot-worker-test-hang", L"--correction-snapshot-worker-test-crash"}) {
    std::wstring arg = name;
    wchar_t* argv[] = {program.data(), arg.data()};
    EXPECT_TRUE(is_snapshot_worker_switch(2, argv));
  }
  for (const wchar_t* name : {L"--Clipboard-baseline-worker", L"--correction-snapshot-worker-test", L"--flow"}) {
    std::wstring arg = name;
    wchar_t* argv[] = {program.data(), arg.data()};
    EXPECT_FALSE(is_snapshot_worker_switch(2, argv));
  }
  wchar_t* only_program[] = {program.data()};
  EXPECT_FALSE(is_snapshot_worker_switch(1, only_program));
}

// The real backend as a child reading an Edit control of another process in
// the foreground. What it must show depends on one fact of the system, asked
// of the registry as the worker's own check asks it: where UI Automation's
// client class is registered (Windows), the reading must match the control;
// where it is not, the worker must end cleanly with "no usable input" and an
// empty snapshot. This Wine (8.0) registers no such class, so here only the
// second is shown: the UI Automation reading itself is not tested on Wine
// (the window-message backend below reads the same control).
TEST(UiAutomationBackend, ReadsTheFocusedEdit_WithoutUiAutomationReportsNoInput) {
  ChildProcess edit(windows_path(TEST_TARGET_EXE), detached_child({L"edit", L"hello world", L"5"}));
  std::optional<OutputLine> ready = edit.wait_line_starting("hwnd ");
  ASSERT_TRUE(ready.has_value());
  const std::uint64_t window = std::stoull(ready->text.substr(5));
  EditableInputSnapshot s;
  std::optional<std::uint32_t> exit_code;
  const SnapshotWorkerResult result =
      run_isolated_snapshot_worker(L"--clipboard-baseline-worker", true, 5000, s, &exit_code);
  EXPECT_EQ(exit_code, std::optional<std::uint32_t>(0));
  const bool registered = automation_class_registered();
  RecordProperty("uiAutomationRegistered", registered ? "yes" : "no");
  if (!registered) {
    EXPECT_EQ(result, SnapshotWorkerResult::no_input);
    EXPECT_EQ(s, EditableInputSnapshot{});
    return;
  }
  ASSERT_EQ(result, SnapshotWorkerResult::snapshot_read);
  EXPECT_EQ(s.text, u"hello world");
  EXPECT_EQ(s.process_name, "worker_test_target.exe");
  EXPECT_EQ(s.window_handle, window);
  EXPECT_EQ(s.caret, 5);
  EXPECT_EQ(s.selection, 0);
  EXPECT_EQ(s.write_state, WriteState::writable);
  EXPECT_TRUE(s.confirmed);
}

// The window-message backend, named in the environment the worker inherits,
// reads another program's Edit as the evidence and correction readings do.
TEST(WindowMessageBackend, TheWorkerReadsAnotherProgramsEdit) {
  ChildProcess edit(windows_path(TEST_TARGET_EXE), detached_child({L"edit", L"hello world", L"5"}));
  std::optional<OutputLine> ready = edit.wait_line_starting("hwnd ");
  ASSERT_TRUE(ready.has_value());
  const std::uint64_t window = std::stoull(ready->text.substr(5));
  ASSERT_TRUE(SetEnvironmentVariableW(L"VELMORA_TEST_AUTOMATION_PROVIDER", L"window-messages"));
  EditableInputSnapshot s;
  std::optional<std::uint32_t> exit_code;
  const SnapshotWorkerResult result =
      run_isolated_snapshot_worker(L"--clipboard-baseline-worker", true, 5000, s, &exit_code);
  SetEnvironmentVariableW(L"VELMORA_TEST_AUTOMATION_PROVIDER", nullptr);
  ASSERT_EQ(result, SnapshotWorkerResult::snapshot_read);
  EXPECT_EQ(exit_code, std::optional<std::uint32_t>(0));
  EXPECT_EQ(s.text, u"hello world");
  EXPECT_EQ(s.process_name, "worker_test_target.exe");
  EXPECT_EQ(s.window_handle, window);
  EXPECT_EQ(s.source, TextSource::value_pattern);
  EXPECT_EQ(s.caret, 5);
  EXPECT_EQ(s.selection, 0);
  EXPECT_TRUE(s.coordinates_known);
  EXPECT_EQ(s.write_state, WriteState::writable);
  EXPECT_TRUE(s.confirmed);
}

}  // namespace
}  // namespace mirelle::testing
