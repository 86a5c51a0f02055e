/*
 * Chooses what the process does from its first argument and returns the exit code of that role.
 * The snapshot worker, the forwarded worker entry and two of the self-tests run without creating
 * the process objects here; the other self-tests ask for them first. What matches no switch ends
 * in helper mode.
 */
#include "travik/program.h"

#include <windows.h>

#include <string>
#include <string_view>

#include "travik/process_objects.h"
#include "travik/self_tests.h"
#include "travik/std_streams.h"
#include "worker/entry.h"

namespace travik {
namespace {

// Two self-tests share the code 9, so the name in the standard error line is needed to tell them
// apart.
constexpr int kMouseHotkeysFailed = 9;
constexpr int kCorrectionTrackingFailed = 8;
constexpr int kSnapshotIsolationFailed = 9;
constexpr int kHotkeyRoutingFailed = 13;

// Success prints a line such as "hotkey_routing_self_test_passed" and gives 0; failure writes the
// name and the reason to standard error and gives the test's own code.
int report(bool passed, std::string_view name, const std::string& reason, int failure_code) {
  if (passed) {
    write_stdout_line(std::string(name) + "_self_test_passed");
    return 0;
  }
  write_stderr_line(std::string(name) + "_self_test_failed:" + reason);
  return failure_code;
}

}  // namespace

int run_program(int argc, wchar_t** argv) {
  if (mirelle::is_snapshot_worker_switch(argc, argv)) return mirelle::run_snapshot_worker(argc, argv);

  const std::wstring_view first = argc >= 2 ? std::wstring_view(argv[1]) : std::wstring_view();
  // A self-test switch followed by anything else is no self-test.
  const bool alone = argc == 2;
  std::string reason;
  if (alone && first == L"--self-test-mouse-hotkeys") {
    ProcessObjects& objects = process_objects();
    const bool passed = run_mouse_hotkeys_self_test(objects.hooks, objects.dispatcher, objects.queue, reason);
    return report(passed, "mouse_hotkeys", reason, kMouseHotkeysFailed);
  }
  // "--mirelle" takes the place of the program name for the worker.
  if (argc >= 2 && first == L"--mirelle") return mirelle::mirelle_main(argc - 1, argv + 1);
  if (alone && first == L"--self-test-correction-tracking") {
    const bool passed = run_correction_tracking_self_test(reason);
    return report(passed, "correction_tracking", reason, kCorrectionTrackingFailed);
  }
  if (alone && first == L"--self-test-correction-snapshot-isolation") {
    const bool passed = run_correction_snapshot_isolation_self_test(reason);
    return report(passed, "correction_snapshot_isolation", reason, kSnapshotIsolationFailed);
  }
  if (alone && first == L"--self-test-hook-boundary") {
    // Reports through its exit code only; the passed line is the one output.
    const int code = run_hook_boundary_self_test(process_objects().hooks);
    if (code == 0) write_stdout_line("hook_boundary_self_test_passed");
    return code;
  }
  if (alone && first == L"--self-test-hotkey-routing") {
    ProcessObjects& objects = process_objects();
    const bool passed = run_hotkey_routing_self_test(objects.hooks, objects.queue, reason);
    return report(passed, "hotkey_routing", reason, kHotkeyRoutingFailed);
  }
  // A self-test switch with further arguments also arrives here, as does a start without
  // arguments, where the empty view matches no switch.
  return run_helper_mode();
}

}  // namespace travik
