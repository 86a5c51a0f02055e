// The keyboard hook callback from entry to return, over 10,000 injected
// events: travik's own hook procedure on its own runtime, with shortcuts
// bound so that some events activate (and queue lines for the writer
// thread), others are handed on. Windows removes a low-level hook that is
// slow to return; the budget here is far below that limit.
//
// Under Wine every Win32 call inside a hook (CallNextHookEx, GetAsyncKeyState,
// GetForegroundWindow, PostThreadMessageW) is a round trip to wineserver, so
// the run also reports travik's own work (the callback minus the time spent
// inside those calls) and, as the environment's baseline, a hook that does
// nothing but call CallNextHookEx on the same events.
//
// Prints "name value unit" lines.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "travik/command_dispatch.h"
#include "travik/event_line_queue.h"
#include "travik/helper_parts.h"
#include "travik/hook_runtime.h"
#include "travik/probe_queue.h"
#include "travik/win32_hooks.h"

namespace {

constexpr int kEvents = 10000;
std::atomic<std::uint32_t>* g_typing_bits = nullptr;

LARGE_INTEGER g_frequency;
std::vector<double> g_durations_us;
std::vector<double> g_own_us;
// Ticks spent inside system calls, and handing lines to the writer thread,
// during the current callback.
LONGLONG g_system_ticks = 0;
LONGLONG g_emit_ticks = 0;
std::vector<double> g_emit_us;

LONGLONG now_ticks() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

double to_us(LONGLONG ticks) { return static_cast<double>(ticks) * 1e6 / static_cast<double>(g_frequency.QuadPart); }

// Wraps one system function so the time inside it is counted apart.
template <typename Function>
Function timed(Function inner) {
  return [inner](auto&&... arguments) {
    const LONGLONG start = now_ticks();
    auto result = inner(std::forward<decltype(arguments)>(arguments)...);
    g_system_ticks += now_ticks() - start;
    return result;
  };
}

LRESULT CALLBACK timed_keyboard_proc(int code, WPARAM wparam, LPARAM lparam) {
  g_system_ticks = 0;
  g_emit_ticks = 0;
  const LONGLONG start = now_ticks();
  const LRESULT result = travik::keyboard_hook_procedure(code, wparam, lparam);
  const LONGLONG total = now_ticks() - start;
  g_durations_us.push_back(to_us(total));
  g_own_us.push_back(to_us(total - g_system_ticks - g_emit_ticks));
  if (g_emit_ticks != 0) g_emit_us.push_back(to_us(g_emit_ticks));
  return result;
}

LRESULT CALLBACK bare_keyboard_proc(int code, WPARAM wparam, LPARAM lparam) {
  const LONGLONG start = now_ticks();
  const LRESULT result = CallNextHookEx(nullptr, code, wparam, lparam);
  g_durations_us.push_back(to_us(now_ticks() - start));
  return result;
}

void inject(WORD vk, bool up) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = vk;
  input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  SendInput(1, &input, sizeof(INPUT));
}

// Installs `proc`, injects the events from another thread and pumps until
// they are all through.
bool run_events(HOOKPROC proc) {
  HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, proc, GetModuleHandleW(nullptr), 0);
  if (hook == nullptr) return false;
  // A chord that activates, plain typing, Shift typing: ten events a round.
  const DWORD main_thread = GetCurrentThreadId();
  std::thread injector([main_thread] {
    const std::pair<WORD, bool> round[] = {{VK_LCONTROL, false}, {'K', false},       {'K', true}, {VK_LCONTROL, true},
                                           {'A', false},         {'A', true},        {VK_LSHIFT, false},
                                           {'B', false},         {'B', true},        {VK_LSHIFT, true}};
    for (int i = 0; i < kEvents / 10; ++i) {
      for (const auto& [vk, up] : round) inject(vk, up);
    }
    Sleep(100);
    PostThreadMessageW(main_thread, WM_QUIT, 0, 0);
  });
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    // The typing bits are taken as the main loop takes them.
    if (message.hwnd == nullptr && message.message == 0x8003) g_typing_bits->exchange(0);
    if (message.hwnd == nullptr && message.message >= 0x8000) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  injector.join();
  UnhookWindowsHookEx(hook);
  return g_durations_us.size() >= static_cast<std::size_t>(kEvents);
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const std::size_t index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

}  // namespace

int main() {
  QueryPerformanceFrequency(&g_frequency);
  g_durations_us.reserve(kEvents * 2);
  g_own_us.reserve(kEvents * 2);

  // The program's wiring, with the lines going nowhere and the system calls
  // timed apart.
  travik::HookSystem system = travik::real_hook_system();
  system.next_keyboard_hook = timed(system.next_keyboard_hook);
  system.send_input = timed(system.send_input);
  system.queries.key_state = timed(system.queries.key_state);
  system.queries.now_ms = timed(system.queries.now_ms);
  system.queries.foreground_window = timed(system.queries.foreground_window);
  system.queries.right_shift_scan = timed(system.queries.right_shift_scan);
  system.post_thread_message = timed(system.post_thread_message);
  travik::HelperParts parts = travik::unavailable_helper_parts();
  travik::EventLineQueue queue([](std::string_view) {});
  travik::HookRuntime hooks(std::move(system), [&queue](std::string_view line) {
    const LONGLONG start = now_ticks();
    queue.emit_line(line);
    g_emit_ticks += now_ticks() - start;
  });
  travik::ProbeQueue probes(parts.input_target_probe, [] { return std::uint64_t{0}; });
  travik::CommandDispatcher dispatcher(hooks, probes, parts, [&queue](std::string_view line) { queue.emit_line(line); },
                                       [](std::string_view) {});
  queue.start_writer();
  dispatcher.apply_shortcuts(R"({"dictate":["Control+K"],"translate":["RightAlt+RightShift","MouseX1"]})");
  hooks.main_thread_id.store(GetCurrentThreadId());
  g_typing_bits = &hooks.typing_bits;

  MSG message;
  PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  travik::attach_hook_runtime(hooks);
  if (!run_events(timed_keyboard_proc)) {
    std::fprintf(stderr, "bench_travik_hook_callback: only %zu of %d events reached travik's hook\n",
                 g_durations_us.size(), kEvents);
    return 1;
  }
  queue.stop_writer();
  const std::vector<double> callback = std::move(g_durations_us);
  g_durations_us.clear();
  if (!run_events(bare_keyboard_proc)) {
    std::fprintf(stderr, "bench_travik_hook_callback: the baseline hook missed events\n");
    return 1;
  }

  std::printf("travik_keyboard_hook_callback_median %.2f us\n", percentile(callback, 0.5));
  std::printf("travik_keyboard_hook_callback_p99 %.2f us\n", percentile(callback, 0.99));
  std::printf("travik_keyboard_hook_own_work_median %.2f us\n", percentile(g_own_us, 0.5));
  std::printf("travik_keyboard_hook_own_work_p99 %.2f us\n", percentile(g_own_us, 0.99));
  std::printf("travik_keyboard_hook_line_handoff_median %.2f us\n", percentile(g_emit_us, 0.5));
  std::printf("travik_keyboard_hook_line_handoff_p99 %.2f us\n", percentile(g_emit_us, 0.99));
  std::printf("wine_bare_keyboard_hook_median %.2f us\n", percentile(g_durations_us, 0.5));
  std::printf("wine_bare_keyboard_hook_p99 %.2f us\n", percentile(g_durations_us, 0.99));
  std::printf("travik_keyboard_hook_events %zu count\n", callback.size());
  return 0;
}
