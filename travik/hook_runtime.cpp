#include "travik/hook_runtime.h"

#include <array>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/helper_line.h"
#include "travik/key_codes.h"

namespace travik {
namespace {

using velmora::helper_line::EventKind;
using velmora::helper_line::format_event;

// Per thread, shared by both hooks: inside a hook procedure now, and the
// release being processed belongs to a consumed press.
thread_local bool t_in_hook = false;
thread_local bool t_release_consumed = false;

constexpr int kMaskReleaseRetries = 3;

InjectedKey mask_input(bool release) {
  return InjectedKey{vk::menu_mask, 0, release ? kKeyEventKeyUp : 0u, 0, kOwnKeyTag};
}

// The body runs with the in-hook flag set. A call made while it is set (the
// system re-entering the hook from inside our own processing) gets
// on_reentry; an exception gets on_exception after the flag is cleared.
template <typename Body, typename Reentry, typename Exception>
std::intptr_t run_guarded(Body&& body, Reentry&& on_reentry, Exception&& on_exception) {
  if (t_in_hook) return on_reentry();
  t_in_hook = true;
  try {
    const std::intptr_t result = body();
    t_in_hook = false;
    return result;
  } catch (...) {
    t_in_hook = false;
    return on_exception();
  }
}

}  // namespace

HookRuntime::HookRuntime(HookSystem system, LineSink emit_line)
    : system_(std::move(system)), emit_line_(std::move(emit_line)) {}

bool HookRuntime::in_hook() { return t_in_hook; }
void HookRuntime::set_in_hook(bool value) { t_in_hook = value; }
bool HookRuntime::release_consumed() { return t_release_consumed; }
void HookRuntime::set_release_consumed(bool value) { t_release_consumed = value; }

ModeFlags HookRuntime::load_modes() const {
  return ModeFlags{capture_mode.load(std::memory_order_acquire), onboarding.load(std::memory_order_acquire),
                   recorder_active.load(std::memory_order_acquire)};
}

bool HookRuntime::post_to_main(std::uint32_t message, std::uint64_t wparam) const {
  const std::uint32_t thread_id = main_thread_id.load(std::memory_order_acquire);
  if (thread_id == 0 || !system_.post_thread_message) return false;
  return system_.post_thread_message(thread_id, message, wparam);
}

void HookRuntime::contain_hook_exception() {
  if (system_.write_hook_exception_notice) system_.write_hook_exception_notice();
  post_to_main(thread_msg::hook_exception, 0);
}

std::intptr_t HookRuntime::keyboard_hook_proc(int code, std::uint32_t message, const KeyEvent& event) {
  // Our own keystrokes (the menu mask) may arrive while an outer event is
  // being handled: pass them without touching that event's flags.
  if (code >= 0 && event.extra_info == kOwnKeyTag) return system_.next_keyboard_hook(code, message, event);
  t_release_consumed = false;
  return keyboard_hook_guard(code, message, event);
}

// Both hooks' guard: after an exception, a release whose press was consumed
// stays consumed and every other event is handed on.
template <typename Policy, typename PassOn>
std::intptr_t HookRuntime::guard(Policy&& policy, PassOn&& pass_on) {
  return run_guarded(policy, pass_on, [&]() -> std::intptr_t {
    contain_hook_exception();
    return t_release_consumed ? 1 : pass_on();
  });
}

std::intptr_t HookRuntime::keyboard_hook_guard(int code, std::uint32_t message, const KeyEvent& event) {
  return guard([&] { return apply_key_edge_policy(code, message, event); },
               [&] { return system_.next_keyboard_hook(code, message, event); });
}

HookInputs HookRuntime::inputs(const HotkeyBindingList& bindings) const {
  return HookInputs{bindings, load_modes(), main_thread_id.load(std::memory_order_acquire) != 0, system_.queries};
}

Verdict HookRuntime::commit(Step& step) {
  state_ = step.next;
  run_actions(step.actions);
  return step.verdict;
}

std::intptr_t HookRuntime::apply_key_edge_policy(int code, std::uint32_t message, const KeyEvent& event) {
  if (releases_consumed_key(state_, code, message, event, system_.queries)) t_release_consumed = true;
  // One list for the whole event, even if a new one is published meanwhile.
  const BindingListPtr bindings = bindings_.load();
  Step step = keyboard_step(state_, code, message, event, inputs(*bindings));
  if (commit(step) == Verdict::swallow) return 1;
  return system_.next_keyboard_hook(code, message, event);
}

std::intptr_t HookRuntime::mouse_hook_proc(int code, std::uint32_t message, const MouseEvent& event) {
  t_release_consumed = false;
  return mouse_hook_guard(code, message, event);
}

std::intptr_t HookRuntime::mouse_hook_guard(int code, std::uint32_t message, const MouseEvent& event) {
  return guard([&] { return apply_button_edge_policy(code, message, event); },
               [&] { return system_.next_mouse_hook(code, message, event); });
}

std::intptr_t HookRuntime::apply_button_edge_policy(int code, std::uint32_t message, const MouseEvent& event) {
  if (releases_consumed_button(state_, code, message, event)) t_release_consumed = true;
  const BindingListPtr bindings = bindings_.load();
  Step step = mouse_step(state_, code, message, event, inputs(*bindings));
  if (commit(step) == Verdict::swallow) return 1;
  return system_.next_mouse_hook(code, message, event);
}

bool HookRuntime::handle_mouse_event(std::uint32_t message, const MouseEvent& event) {
  const BindingListPtr bindings = bindings_.load();
  Step step = mouse_shortcut_step(state_, message, event, inputs(*bindings));
  return commit(step) == Verdict::swallow;
}

void HookRuntime::run_actions(const std::vector<HookAction>& actions) {
  for (const HookAction& action : actions) {
    switch (action.kind) {
      case HookAction::Kind::emit_line:
        emit_line_(action.line);
        break;
      case HookAction::Kind::send_menu_mask:
        send_menu_mask();
        break;
      case HookAction::Kind::typing_bits: {
        // One pending message covers any number of presses: newer bits
        // replace older ones and only the first exchange posts.
        const std::uint32_t previous = typing_bits.exchange(static_cast<std::uint32_t>(action.value));
        if (previous == 0 && !post_to_main(thread_msg::typing_bits, 0)) typing_bits.store(0);
        break;
      }
      case HookAction::Kind::typing_candidate:
        typing_candidate.exchange(action.value);
        break;
    }
  }
}

void HookRuntime::send_menu_mask() {
  if (!retry_menu_mask_release()) {
    // A mask press is still out without its release; another press would
    // leave two down.
    emit_line_(format_event(EventKind::hotkey_safety, {"phase=menu_mask_release_failed"}));
    return;
  }
  const std::array<InjectedKey, 2> mask{mask_input(false), mask_input(true)};
  const std::uint32_t sent = system_.send_input(mask);
  state_.mask_release_pending = sent == 1;
  if (sent == 2) return;
  retry_menu_mask_release();
  emit_line_(format_event(EventKind::hotkey_safety, {"phase=menu_mask_partial sent=" + std::to_string(sent)}));
}

bool HookRuntime::retry_menu_mask_release() {
  const std::array<InjectedKey, 1> release{mask_input(true)};
  for (int attempt = 0; attempt < kMaskReleaseRetries && state_.mask_release_pending; ++attempt) {
    if (system_.send_input(release) == 1) state_.mask_release_pending = false;
  }
  return !state_.mask_release_pending;
}

void HookRuntime::reset_hook_state(std::string_view reason, bool retry) {
  typing_candidate.exchange(0);
  if (retry && !retry_menu_mask_release()) {
    std::string detail = "phase=";
    detail += reason;
    detail += " menu_mask_release_failed";
    emit_line_(format_event(EventKind::hotkey_safety, {detail}));
  }
  state_ = after_boundary_reset(state_);
}

int HookRuntime::hook_guard_exception_probe() {
  return static_cast<int>(run_guarded(
      []() -> std::intptr_t { throw std::runtime_error("hook guard exception probe"); },
      [] { return std::intptr_t{kExceptionProbeResult}; },
      [&] {
        contain_hook_exception();
        return std::intptr_t{kExceptionProbeResult};
      }));
}

int HookRuntime::hook_guard_reentry_probe(std::uint8_t* flag) {
  return static_cast<int>(run_guarded(
      [&] {
        *flag = 1;
        return std::intptr_t{1};
      },
      [] { return std::intptr_t{kReentryProbeRefused}; }, [] { return std::intptr_t{kReentryProbeRefused}; }));
}

}  // namespace travik
