// A bound key press injected with SendInput until velmora's side has read
// travik's "hotkey" line from the pipe: travik.exe in helper mode, started
// with its pipes as velmora starts it.
//
// Prints "name value unit" lines.

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/base64.h"
#include "tests/helpers/child_process.h"
#include "tests/travik/support/desktop.h"

namespace {

constexpr int kPresses = 200;

// Takes the lower of two neighbouring ranks, without interpolation: with 200 values the median is
// index 99 (0.5 * 199 = 99.5) and p99 is index 197. The list must not be empty, since size() - 1
// would wrap.
double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main() {
  using namespace travik::testing;
  using namespace velmora::wine_testing;
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);

  auto travik = ChildProcess::start(windows_path(TRAVIK_EXE_PATH));
  if (travik == nullptr || !travik->wait_for_line("ready\t2", 30000)) {
    std::fprintf(stderr, "bench_travik_hotkey_latency: travik did not start\n");
    return 1;
  }
  travik->send_line("shortcuts\t" + velmora::base64::encode(R"({"dictate":["Control+K"]})"));
  if (!travik->wait_for_line("shortcuts_updated", 5000)) return 1;
  pump_for(100);

  std::vector<double> latencies_ms;
  // Control stays down for the whole run, so each K press alone completes the chord.
  send_keys({{VK_LCONTROL, false}});
  for (int i = 0; i < kPresses; ++i) {
    // The search starts after the lines already read, so the line of an earlier press cannot
    // match.
    const std::size_t from = travik->lines().size();
    LARGE_INTEGER injected;
    QueryPerformanceCounter(&injected);
    send_keys({{'K', false}});
    const auto line = travik->wait_for_line("hotkey:dictate", 5000, from);
    if (!line) {
      std::fprintf(stderr, "bench_travik_hotkey_latency: no hotkey line for press %d\n", i);
      return 1;
    }
    // The tick stored with the line is used, so the time until this thread notices it is left out.
    // At 10,000,000 ticks a second, 25,000 ticks are 2.5 ms.
    const LONGLONG arrived = travik->line_ticks()[*line];
    latencies_ms.push_back(static_cast<double>(arrived - injected.QuadPart) * 1e3 /
                           static_cast<double>(frequency.QuadPart));
    // The key goes up and its line is awaited before the next press, so that presses do not
    // overlap. A missing release line does not end the run.
    const std::size_t release_from = travik->lines().size();
    send_keys({{'K', true}});
    travik->wait_for_line("hotkey_up:dictate", 5000, release_from);
  }
  send_keys({{VK_LCONTROL, true}});
  travik->close_input();
  travik->wait_exit(5000);

  std::printf("travik_hotkey_line_latency_median %.3f ms\n", percentile(latencies_ms, 0.5));
  std::printf("travik_hotkey_line_latency_p99 %.3f ms\n", percentile(latencies_ms, 0.99));
  return 0;
}
