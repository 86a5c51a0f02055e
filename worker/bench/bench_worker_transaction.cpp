// bench_worker_transaction.exe: one clipboard transaction of mirelle.exe from
// its start, against a target window (this program again, in --target mode)
// that reads the text as soon as the paste chord arrives.
//
// Prints, as medians over the runs:
//   worker_start_to_ready_ms      CreateProcess to the "ready" line
//   worker_start_to_read_ms       CreateProcess to the "read" line
//   worker_start_to_complete_ms   CreateProcess to the "complete" line
//   worker_beyond_waits_ms        start to complete minus the transaction's
//                                 own waits (50 ms settle, 50 ms key hold,
//                                 500 ms grace after the read: 600 ms)
//   worker_own_time_ms            what the worker itself spends once started:
//                                 from "ready" to "complete", less the time
//                                 from the "published" progress line to the
//                                 target's read (settle, chord) and less the
//                                 500 ms grace that follows the read
//   worker_start_to_target_read_ms  CreateProcess to the target's own read
//   bare_process_start_ms         beside them: CreateProcess to the line of a
//                                 bare program with the worker's DLL imports,
//                                 a window and the clipboard opened
//   worker_start_to_read_ratio    start to "read" over the bare start
//
// The "read" line follows the target's read by about the rest of the 50 ms
// key hold: it reports the delivery with the chord's key-up counts and comes
// after the "dispatch" line, which is written once the chord is complete.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_process.h"

namespace {

using namespace worker_bench;

constexpr int kRuns = 15;
constexpr double kTransactionWaitsMs = 50 + 50 + 500;

// --- target mode -----------------------------------------------------------

LRESULT CALLBACK target_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_KEYDOWN && wparam == 'V' && (GetKeyState(VK_CONTROL) & 0x8000)) {
    for (int i = 0; i < 100 && !OpenClipboard(window); ++i) Sleep(1);
    GetClipboardData(CF_UNICODETEXT);
    CloseClipboard();
    // The steady clock is the system's monotonic clock, the same in every process.
    std::printf("read %.3f\n", now_ms());
    std::fflush(stdout);
    return 0;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

int run_target() {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = target_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"VelmoraBenchTarget";
  RegisterClassW(&window_class);
  HWND window = CreateWindowExW(0, window_class.lpszClassName, L"bench target", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                0, 0, 200, 100, nullptr, nullptr, window_class.hInstance, nullptr);
  for (int i = 0; i < 200 && GetForegroundWindow() != window; ++i) {
    SetForegroundWindow(window);
    Sleep(10);
  }
  std::printf("%llu\n", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(window)));
  std::fflush(stdout);
  // Ends when the bench closes its input.
  CreateThread(
      nullptr, 0,
      [](void* target) -> DWORD {
        char buffer[64];
        DWORD got = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        }
        PostMessageW(static_cast<HWND>(target), WM_CLOSE, 0, 0);
        return 0;
      },
      window, 0, nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

// --- bench mode ------------------------------------------------------------

int run_bench() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring mirelle = windows_path(MIRELLE_EXE);
  const std::string text = "bench dictated text";
  const std::string framed = std::to_string(text.size()) + "\n" + text;

  std::vector<double> bare_start;
  for (int run = 0; run < kRuns + 1; ++run) {  // the first run is not counted either
    const double start = now_ms();
    Child bare = spawn(L"\"" + windows_path(BARE_START_EXE) + L"\"");
    double line_at = -1;
    read_lines(bare.output, [&](const std::string& line, double at) {
      if (line.rfind("ready", 0) == 0) line_at = at - start;
      return true;
    });
    WaitForSingleObject(bare.process, 10000);
    CloseHandle(bare.process);
    CloseHandle(bare.input);
    CloseHandle(bare.output);
    if (run > 0 && line_at >= 0) bare_start.push_back(line_at);
  }

  std::vector<double> to_ready, to_read, to_complete, own_time, to_target_read;
  for (int run = 0; run < kRuns + 1; ++run) {  // the first run warms Wine up and is not counted
    Child target = spawn(L"\"" + std::wstring(self) + L"\" --target");
    std::string hwnd;
    read_lines(target.output, [&](const std::string& line, double) {
      hwnd = line;
      return false;
    });
    HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, L"Local\\VelmoraBenchCancel");
    const double start = now_ms();
    Child worker = spawn(L"\"" + mirelle + L"\" --flow " + std::wstring(hwnd.begin(), hwnd.end()) +
                         L" --cancel-event Local\\VelmoraBenchCancel");
    DWORD written = 0;
    WriteFile(worker.input, framed.data(), static_cast<DWORD>(framed.size()), &written, nullptr);
    CloseHandle(worker.input);
    double ready = -1, published = -1, read = -1, complete = -1;
    read_lines(worker.output, [&](const std::string& line, double at) {
      if (line.find("\"event\":\"ready\"") != std::string::npos) ready = at - start;
      if (line.find("\"phase\":\"published\"") != std::string::npos) published = at - start;
      if (line.find("\"event\":\"read\"") != std::string::npos) read = at - start;
      if (line.find("\"event\":\"complete\"") != std::string::npos) {
        complete = at - start;
        if (line.find("\"status\":\"read\"") == std::string::npos) std::fprintf(stderr, "run %d: %s\n", run, line.c_str());
      }
      return true;
    });
    WaitForSingleObject(worker.process, 10000);
    CloseHandle(worker.process);
    CloseHandle(worker.output);
    double target_read = -1;
    CloseHandle(target.input);
    read_lines(target.output, [&](const std::string& line, double) {
      if (line.rfind("read ", 0) == 0) target_read = std::stod(line.substr(5)) - start;
      return true;
    });
    WaitForSingleObject(target.process, 10000);
    CloseHandle(target.process);
    CloseHandle(target.output);
    CloseHandle(cancel);
    if (run == 0 || read < 0 || complete < 0 || published < 0 || target_read < 0) continue;
    to_ready.push_back(ready);
    to_read.push_back(read);
    to_complete.push_back(complete);
    own_time.push_back((complete - ready) - (target_read - published) - 500);
    to_target_read.push_back(target_read);
  }
  std::printf("worker_runs_measured %zu runs\n", to_read.size());
  std::printf("worker_start_to_ready_ms %.1f ms\n", median(to_ready));
  std::printf("worker_start_to_read_ms %.1f ms\n", median(to_read));
  std::printf("worker_start_to_complete_ms %.1f ms\n", median(to_complete));
  std::printf("worker_beyond_waits_ms %.1f ms\n", median(to_complete) - kTransactionWaitsMs);
  std::printf("worker_own_time_ms %.1f ms\n", median(own_time));
  std::printf("worker_start_to_target_read_ms %.1f ms\n", median(to_target_read));
  std::printf("bare_process_start_ms %.1f ms\n", median(bare_start));
  if (!bare_start.empty() && !to_read.empty()) {
    std::printf("worker_start_to_read_ratio %.2f x\n", median(to_read) / median(bare_start));
  }
  return to_read.empty() ? 1 : 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && std::wstring(argv[1]) == L"--target") return run_target();
  return run_bench();
}
