#pragma once

// Runs the hook step (hook_step.h) for the live hooks: keeps the hook state,
// reads the published bindings and the mode flags once per event, carries the
// step's actions out (queued lines, the menu mask with its retries, the typing
// information for the main thread), and contains re-entrant calls and
// exceptions so that no key edge is dropped or doubled.
//
// Contract:
// - The hook procedures, handle_mouse_event and reset_hook_state run on the
//   main thread only (the system calls low-level hooks on the thread that
//   installed them, inside its message loop); state() is main-thread data.
// - bindings(), the mode flags, main_thread_id, typing_bits and
//   typing_candidate are shared with other threads and atomic.
// - Every system call goes through system(): the self-tests swap the next-hook
//   call, the key-state query and the injection for fakes and put them back.
// - A hook call does no waiting and no I/O of its own: lines go to the sink,
//   which queues them; the exception notice is the one direct write.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "travik/bindings.h"
#include "travik/hook_state.h"
#include "travik/hook_step.h"
#include "travik/line_sink.h"

namespace travik {

// One KEYBDINPUT for the injection function.
struct InjectedKey {
  std::uint32_t vk = 0;
  std::uint32_t scan = 0;
  std::uint32_t flags = 0;  // kKeyEventKeyUp for a release
  std::uint32_t time = 0;
  std::uint64_t extra_info = 0;

  friend bool operator==(const InjectedKey&, const InjectedKey&) = default;
};

struct HookSystem {
  // CallNextHookEx for the keyboard hook; replaceable.
  std::function<std::intptr_t(int code, std::uint32_t message, const KeyEvent&)> next_keyboard_hook;
  // CallNextHookEx for the mouse hook; the self-tests leave it real.
  std::function<std::intptr_t(int code, std::uint32_t message, const MouseEvent&)> next_mouse_hook;
  // SendInput: returns how many inputs the system accepted.
  std::function<std::uint32_t(std::span<const InjectedKey>)> send_input;
  HookQueries queries;
  // PostThreadMessageW.
  std::function<bool(std::uint32_t thread_id, std::uint32_t message, std::uint64_t wparam)> post_thread_message;
  // "input_hook_exception:edge_policy_preserved" + LF in one unbuffered write
  // to the standard-error handle.
  std::function<void()> write_hook_exception_notice;
};

// Answers of the guard probes of the hook-boundary self-test.
inline constexpr int kExceptionProbeResult = 91;
inline constexpr int kReentryProbeRefused = 92;

class HookRuntime {
 public:
  HookRuntime(HookSystem system, LineSink emit_line);
  HookRuntime(const HookRuntime&) = delete;
  HookRuntime& operator=(const HookRuntime&) = delete;

  // WH_KEYBOARD_LL and WH_MOUSE_LL procedures, after the Win32 struct is
  // converted. 1 consumes; anything else is the next hook's own result.
  std::intptr_t keyboard_hook_proc(int code, std::uint32_t message, const KeyEvent& event);
  std::intptr_t keyboard_hook_guard(int code, std::uint32_t message, const KeyEvent& event);
  std::intptr_t mouse_hook_proc(int code, std::uint32_t message, const MouseEvent& event);
  std::intptr_t mouse_hook_guard(int code, std::uint32_t message, const MouseEvent& event);
  // The mouse shortcut step alone (the mouse self-test drives it directly).
  bool handle_mouse_event(std::uint32_t message, const MouseEvent& event);

  // The boundary reset: desktop switch, hook exception, new bindings, capture
  // change, shutdown. With retry, a pending mask release is retried first.
  void reset_hook_state(std::string_view reason, bool retry);

  int hook_guard_exception_probe();
  int hook_guard_reentry_probe(std::uint8_t* flag);

  // The calling thread's hook flags (each thread has its own pair).
  static bool in_hook();
  static void set_in_hook(bool value);
  static bool release_consumed();
  static void set_release_consumed(bool value);

  BindingSlot& bindings() { return bindings_; }
  HookState& state() { return state_; }
  HookSystem& system() { return system_; }
  void emit(std::string_view line) const { emit_line_(line); }

  // Posts to the main thread; false while its id is unknown or when posting fails.
  bool post_to_main(std::uint32_t message, std::uint64_t wparam) const;

  // Written by the command reader (release), read once per hook event.
  std::atomic<bool> capture_mode{false};
  std::atomic<bool> onboarding{false};
  std::atomic<bool> recorder_active{false};
  // 0 until helper mode stores it: worker and self-test roles never post.
  std::atomic<std::uint32_t> main_thread_id{0};
  // Bit 0 typing happened, bit 1 it was Enter, bit 2 Enter without
  // modifiers; the main thread takes them with an exchange to 0.
  std::atomic<std::uint32_t> typing_bits{0};
  // A window the typing probe should look at; 0 when empty.
  std::atomic<std::uint64_t> typing_candidate{0};

 private:
  ModeFlags load_modes() const;
  HookInputs inputs(const HotkeyBindingList& bindings) const;
  // Makes the step's state the current one and carries its actions out.
  Verdict commit(Step& step);
  std::intptr_t apply_key_edge_policy(int code, std::uint32_t message, const KeyEvent& event);
  std::intptr_t apply_button_edge_policy(int code, std::uint32_t message, const MouseEvent& event);
  void run_actions(const std::vector<HookAction>& actions);
  void send_menu_mask();
  bool retry_menu_mask_release();
  void contain_hook_exception();
  template <typename Policy, typename PassOn>
  std::intptr_t guard(Policy&& policy, PassOn&& pass_on);

  HookSystem system_;
  LineSink emit_line_;
  BindingSlot bindings_;
  HookState state_;
};

}  // namespace travik
