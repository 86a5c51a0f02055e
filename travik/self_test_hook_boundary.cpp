/*
 * Exercises the hook guard and both hook procedures in three stages, returning 0 on success or 10,
 * 11 or 12 for the first stage that fails.
 */
#include <atomic>
#include <memory>
#include <thread>

#include "travik/key_codes.h"
#include "travik/self_tests.h"

namespace travik {

int run_hook_boundary_self_test(HookRuntime& hooks) {
  if (hooks.hook_guard_exception_probe() != kExceptionProbeResult || HookRuntime::in_hook()) return 10;

  // Simulates a hook already in progress; the flag is cleared before the result is checked, so
  // returning 11 cannot leave it set.
  HookRuntime::set_in_hook(true);
  std::uint8_t ran = 0;
  const int reentry = hooks.hook_guard_reentry_probe(&ran);
  HookRuntime::set_in_hook(false);
  if (reentry != kReentryProbeRefused || ran != 0) return 11;

  // Republishing in a tight loop: a hook call must neither block on the
  // swap nor see half a list.
  std::atomic<bool> swapping{true};
  std::thread swapper([&] {
    while (swapping.load()) hooks.bindings().store(std::make_shared<const HotkeyBindingList>());
  });
  const std::uint64_t start_ms = hooks.system().queries.now_ms();
  const KeyEvent f24{vk::f24, 0, 0, 0, 0, 0};
  const MouseEvent middle{};
  const std::intptr_t key_first = hooks.keyboard_hook_proc(0, msg::key_down, f24);
  const std::intptr_t key_second = hooks.keyboard_hook_proc(0, msg::key_down, f24);
  const std::intptr_t mouse_first = hooks.mouse_hook_proc(0, msg::middle_button_down, middle);
  const std::intptr_t mouse_second = hooks.mouse_hook_proc(0, msg::middle_button_down, middle);
  const std::uint64_t end_ms = hooks.system().queries.now_ms();
  // The thread captures locals by reference and loops until this flag drops, so the join must
  // follow it and precede any return.
  swapping.exchange(false);
  swapper.join();

  // The 100 ms budget covers all four calls together, not each one.
  if (end_ms - start_ms > 100 || key_first != key_second || mouse_first != mouse_second) return 12;
  return 0;
}

}  // namespace travik
