// bench_worker_self_tests.exe: the worker's self-tests and fixtures as their
// callers see them.
//
//   worker_self_test_flow_wall_ms         mirelle.exe --self-test-flow, start to exit
//   worker_self_test_flow_waits_ms        the waits its cases prescribe (table below)
//   worker_self_test_flow_overhead_ms     the first less the second (target: under 15 s)
//   worker_fixture_reader_round_trip_ms   median: a fixture reader launched on the
//                                         private desktop, its delayed render served
//                                         by this process, exit 0 (target: under 200 ms)
//   worker_fixture_default_run_ms         median: mirelle.exe --fixture default, start
//                                         to exit (target: under 1.2 s)
//
// This program is also its own fixture reader (--fixture-reader), which it
// starts from its own file.

#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_process.h"
#include "worker/clipboard_transaction.h"
#include "worker/entry.h"
#include "worker/private_desktop.h"

namespace {

using namespace worker_bench;

constexpr int kRuns = 15;

// The waits the flow suites' cases prescribe, in milliseconds: the 50 ms
// settle, the simulated readers' delays, the 1,000 ms read window where
// nobody the transaction can see reads, and the 500 ms grace after the last
// seen read or insertion, per case as the cases run through them (a copy by
// "the user" ends the grace at once). Reader processes and the evidence
// samples' 25 ms gaps are not prescribed waits.
constexpr double kPublicationWaitMs = 4 * 50;
constexpr double kMultiFormatMs = 920 + 920 + 170 + 570 + 1050;
constexpr double kReaderIdentityMs = 1200 + 1050 + 1050 + 130 + 550 + 1050 + 560 + 560 + 1050 + 140;
constexpr double kContinuousMs = 1050 + 3 * 560;
// 0: read after 650 ms; 1, 14-20: no proof, the read window; 2-7, 9, 11, 13:
// a change shortly after the read; 8: the 600 ms lock; 10, 12, 21, 22: grace.
constexpr double kCachedTargetMs = 1225 + 8 * 1050 + 130 + 5 * 230 + 230 + 780 + 655 + 150 + 3 * 680 + 180;
constexpr double kFlowWaitsMs = kPublicationWaitMs + kMultiFormatMs + kReaderIdentityMs + kContinuousMs + kCachedTargetMs;

double run_to_exit(const std::wstring& command_line, const std::string& input, DWORD& exit_code) {
  const double start = now_ms();
  Child child = spawn(command_line);
  DWORD written = 0;
  if (!input.empty()) WriteFile(child.input, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  CloseHandle(child.input);
  read_lines(child.output, [](const std::string&, double) { return true; });
  WaitForSingleObject(child.process, 300000);
  const double elapsed = now_ms() - start;
  exit_code = 1;
  GetExitCodeProcess(child.process, &exit_code);
  CloseHandle(child.process);
  CloseHandle(child.output);
  return elapsed;
}

double fixture_reader_round_trip_ms() {
  mirelle::enter_private_test_desktop();
  HWND window = mirelle::create_test_window();
  std::vector<double> times;
  for (int run = 0; run < kRuns + 1; ++run) {  // the first run warms Wine up
    mirelle::seed_clipboard_text(window, L"old");
    // A fresh delayed-rendered text every round: a rendered one is answered
    // by the system without us.
    std::unique_ptr<mirelle::ClipboardTransaction> transaction =
        mirelle::init_clipboard_transaction(mirelle::kReaderPayload, 0, nullptr);
    if (!transaction->publish_clipboard_text()) throw "publish";
    const double start = now_ms();
    PROCESS_INFORMATION process{};
    mirelle::launch_fixture_reader(process, true, CF_UNICODETEXT);
    mirelle::wait_for_fixture_reader(process);
    const double elapsed = now_ms() - start;
    mirelle::close_fixture_reader(process);
    if (run > 0 && transaction->outcome().render_count == 1) times.push_back(elapsed);
  }
  DestroyWindow(window);
  return median(times);
}

int run_bench() {
  const std::wstring pair = windows_path(HELPER_PAIR_DIR);
  const std::wstring mirelle = L"\"" + pair + L"\\mirelle.exe\"";

  DWORD code = 1;
  const double flow_ms = run_to_exit(mirelle + L" --self-test-flow", "", code);
  if (code != 0) std::fprintf(stderr, "--self-test-flow exited %lu\n", code);
  std::printf("worker_self_test_flow_wall_ms %.0f ms\n", flow_ms);
  std::printf("worker_self_test_flow_waits_ms %.0f ms\n", kFlowWaitsMs);
  std::printf("worker_self_test_flow_overhead_ms %.0f ms\n", flow_ms - kFlowWaitsMs);

  std::vector<double> fixture_runs;
  const std::string framed = "17\nnew ASCII payload";
  for (int run = 0; run < kRuns + 1; ++run) {
    const double elapsed = run_to_exit(mirelle + L" --fixture default", framed, code);
    if (run > 0 && code == 0) fixture_runs.push_back(elapsed);
  }
  std::printf("worker_fixture_default_run_ms %.1f ms\n", median(fixture_runs));

  // Last: it moves this process into a private station for good.
  std::printf("worker_fixture_reader_round_trip_ms %.1f ms\n", fixture_reader_round_trip_ms());
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"--fixture-reader") return mirelle::mirelle_main(argc, argv);
  try {
    return run_bench();
  } catch (const char* failure) {
    std::fprintf(stderr, "bench failed: %s error=%lu\n", failure, GetLastError());
    return 1;
  }
}
