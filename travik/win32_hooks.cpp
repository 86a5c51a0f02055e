/*
 * Connects the Windows low-level keyboard and mouse hooks to a HookRuntime and supplies the system
 * calls that runtime works with. Windows calls the two hook procedures without a context argument,
 * so they find the runtime and the hook handles in process-wide atomics. An incoming record is
 * turned into an event that also carries the record's address, and passing the event on restores
 * that address for the next hook. The runtime must be attached before a hook is installed and must
 * outlive the hooks.
 */
#include "travik/win32_hooks.h"

#include <atomic>
#include <vector>

namespace travik {
namespace {

// Set once, before the hooks exist, and read by every hook call.
std::atomic<HookRuntime*> g_runtime{nullptr};
std::atomic<HHOOK> g_keyboard_hook{nullptr};
std::atomic<HHOOK> g_mouse_hook{nullptr};

KBDLLHOOKSTRUCT to_native(const KeyEvent& event) {
  KBDLLHOOKSTRUCT native{};
  native.vkCode = event.vk;
  native.scanCode = event.scan;
  native.flags = event.flags;
  native.time = event.time;
  native.dwExtraInfo = static_cast<ULONG_PTR>(event.extra_info);
  return native;
}

MSLLHOOKSTRUCT to_native(const MouseEvent& event) {
  MSLLHOOKSTRUCT native{};
  native.pt = POINT{event.x, event.y};
  native.mouseData = event.mouse_data;
  native.flags = event.flags;
  native.time = event.time;
  native.dwExtraInfo = static_cast<ULONG_PTR>(event.extra_info);
  return native;
}

}  // namespace

LRESULT CALLBACK keyboard_hook_procedure(int code, WPARAM wparam, LPARAM lparam) {
  HookRuntime* runtime = g_runtime.load(std::memory_order_acquire);
  // Windows requires a negative code to be passed on unprocessed. Without a runtime the event is
  // passed on too, so input keeps flowing.
  if (code < 0 || runtime == nullptr) return CallNextHookEx(g_keyboard_hook.load(), code, wparam, lparam);
  const auto* native = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
  // The last field keeps the address of the system's record. It is valid only during this hook
  // call, so an event kept for later must not use it.
  const KeyEvent event{native->vkCode, native->scanCode, native->flags, native->time,
                       static_cast<std::uint64_t>(native->dwExtraInfo), static_cast<std::uintptr_t>(lparam)};
  return runtime->keyboard_hook_proc(code, static_cast<std::uint32_t>(wparam), event);
}

LRESULT CALLBACK mouse_hook_procedure(int code, WPARAM wparam, LPARAM lparam) {
  HookRuntime* runtime = g_runtime.load(std::memory_order_acquire);
  if (code < 0 || runtime == nullptr) return CallNextHookEx(g_mouse_hook.load(), code, wparam, lparam);
  const auto* native = reinterpret_cast<const MSLLHOOKSTRUCT*>(lparam);
  const MouseEvent event{native->pt.x, native->pt.y, native->mouseData, native->flags, native->time,
                         static_cast<std::uint64_t>(native->dwExtraInfo), static_cast<std::uintptr_t>(lparam)};
  return runtime->mouse_hook_proc(code, static_cast<std::uint32_t>(wparam), event);
}

// The lambdas capture nothing and reach the hook handles through the globals at call time, so the
// HookSystem can be built before the hooks are installed.
HookSystem real_hook_system() {
  HookSystem system;
  // The system's own record goes on when there is one; an event built by a
  // self-test gets a record made from it.
  system.next_keyboard_hook = [](int code, std::uint32_t message, const KeyEvent& event) -> std::intptr_t {
    // The built record lives on this stack frame, which is enough because CallNextHookEx returns
    // before the frame ends.
    KBDLLHOOKSTRUCT built = to_native(event);
    const LPARAM lparam = event.native != 0 ? static_cast<LPARAM>(event.native) : reinterpret_cast<LPARAM>(&built);
    return CallNextHookEx(g_keyboard_hook.load(), code, message, lparam);
  };
  system.next_mouse_hook = [](int code, std::uint32_t message, const MouseEvent& event) -> std::intptr_t {
    MSLLHOOKSTRUCT built = to_native(event);
    const LPARAM lparam = event.native != 0 ? static_cast<LPARAM>(event.native) : reinterpret_cast<LPARAM>(&built);
    return CallNextHookEx(g_mouse_hook.load(), code, message, lparam);
  };
  system.send_input = [](std::span<const InjectedKey> keys) -> std::uint32_t {
    // Value-initialized, so unused parts of the INPUT union are zero. The order of the keys is
    // kept, as SendInput inserts them in sequence.
    std::vector<INPUT> inputs(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      inputs[i].type = INPUT_KEYBOARD;
      inputs[i].ki.wVk = static_cast<WORD>(keys[i].vk);
      inputs[i].ki.wScan = static_cast<WORD>(keys[i].scan);
      inputs[i].ki.dwFlags = keys[i].flags;
      inputs[i].ki.time = keys[i].time;
      inputs[i].ki.dwExtraInfo = static_cast<ULONG_PTR>(keys[i].extra_info);
    }
    // Returns how many events were inserted. A number below keys.size() means that some or all of
    // the keys were not sent.
    return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  };
  // The cast keeps the bits of the signed result, so a held key shows as bit 0x8000 rather than as
  // a negative number.
  system.queries.key_state = [](std::uint32_t code) {
    return static_cast<std::uint16_t>(GetAsyncKeyState(static_cast<int>(code)));
  };
  system.queries.now_ms = [] { return static_cast<std::uint64_t>(GetTickCount64()); };
  system.queries.foreground_window = [] {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(GetForegroundWindow()));
  };
  system.queries.right_shift_scan = [] { return static_cast<std::uint32_t>(MapVirtualKeyW(VK_RSHIFT, MAPVK_VK_TO_VSC)); };
  // Posting does not wait for the receiver. It fails when the target thread has no message queue
  // yet or is gone, which comes back as false.
  system.post_thread_message = [](std::uint32_t thread_id, std::uint32_t message, std::uint64_t wparam) {
    return PostThreadMessageW(thread_id, message, static_cast<WPARAM>(wparam), 0) != FALSE;
  };
  // Works from a fixed array and one WriteFile call, so reporting an exception needs no
  // allocation. Without a standard error handle the notice is dropped.
  system.write_hook_exception_notice = [] {
    static constexpr char kNotice[] = "input_hook_exception:edge_policy_preserved\n";
    // Pins the length sent, without the terminating zero, so an edit to the text that changes its
    // length stops the build.
    static_assert(sizeof kNotice - 1 == 43);
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(handle, kNotice, sizeof kNotice - 1, &written, nullptr);
  };
  return system;
}

// The release store pairs with the acquire load in the hook procedures, which makes the runtime's
// earlier setup visible to them. Both hooks share this one slot, so the runtime attached last
// serves both.
void attach_hook_runtime(HookRuntime& runtime) { g_runtime.store(&runtime, std::memory_order_release); }

HHOOK install_keyboard_hook(HookRuntime& runtime) {
  // Must come before SetWindowsHookExW, because events can arrive as soon as the hook exists.
  attach_hook_runtime(runtime);
  // Thread id 0 covers all threads of the desktop. Low-level hooks are called on the installing
  // thread, which therefore has to run a message loop. On failure the handle is null, and the
  // caller has to check for it.
  const HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook_procedure, GetModuleHandleW(nullptr), 0);
  g_keyboard_hook.store(hook);
  return hook;
}

HHOOK install_mouse_hook(HookRuntime& runtime) {
  attach_hook_runtime(runtime);
  const HHOOK hook = SetWindowsHookExW(WH_MOUSE_LL, mouse_hook_procedure, GetModuleHandleW(nullptr), 0);
  g_mouse_hook.store(hook);
  return hook;
}

// Clears the caller's handle through the reference, so a second call with the same variable does
// nothing.
void remove_hook(HHOOK& hook) {
  if (hook == nullptr) return;
  UnhookWindowsHookEx(hook);
  hook = nullptr;
}

}  // namespace travik
