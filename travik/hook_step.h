#pragma once

// The hook logic as a pure step: given the state before an event and the
// event, return the state after it, whether the event is consumed, and what
// must happen outside (lines to queue, a menu mask to inject, typing
// information for the main thread). The runner (hook_runtime.h) commits the
// state and carries the actions out; the Win32 hook procedures only convert
// the system's structs.
//
// Rules the step keeps (the reason it exists):
// - a key's or button's route is decided at its press; its release and
//   auto-repeats take the same route, also across boundary resets;
// - modifier keys are never consumed;
// - own-tagged injections pass untouched;
// - generic Shift, Control and Alt are turned into their side codes first.
//
// The step may call the read-only queries it is given (key state, tick count,
// foreground window) but changes nothing outside its result.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "travik/bindings.h"
#include "travik/hook_state.h"

namespace travik {

// KBDLLHOOKSTRUCT, plus the system's own record to hand to the next hook.
struct KeyEvent {
  std::uint32_t vk = 0;
  std::uint32_t scan = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra_info = 0;
  std::uintptr_t native = 0;  // the hook's lParam; 0 for an event built by us
};

// MSLLHOOKSTRUCT, likewise.
struct MouseEvent {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t mouse_data = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra_info = 0;
  std::uintptr_t native = 0;
};

// Read once per event.
struct ModeFlags {
  bool capture = false;
  bool onboarding = false;
  bool recorder = false;
};

struct HookQueries {
  std::function<std::uint16_t(std::uint32_t vk)> key_state;  // GetAsyncKeyState
  std::function<std::uint64_t()> now_ms;                     // GetTickCount64
  std::function<std::uint64_t()> foreground_window;          // GetForegroundWindow
  std::function<std::uint32_t()> right_shift_scan;           // MapVirtualKeyW(VK_RSHIFT, MAPVK_VK_TO_VSC)
};

struct HookInputs {
  const HotkeyBindingList& bindings;
  ModeFlags modes;
  bool main_thread_known = false;
  const HookQueries& queries;
};

enum class Verdict : std::uint8_t { pass, swallow };

struct HookAction {
  enum class Kind : std::uint8_t {
    emit_line,         // line: an event line for velmora
    send_menu_mask,    // inject 0xE8 press and release before the release is handed on
    typing_bits,       // value: exchange into the typing activity bits
    typing_candidate,  // value: window to exchange into the typing-candidate slot
  };
  Kind kind = Kind::emit_line;
  std::string line;
  std::uint64_t value = 0;

  friend bool operator==(const HookAction&, const HookAction&) = default;
};

struct Step {
  HookState next;
  Verdict verdict = Verdict::pass;
  std::vector<HookAction> actions;
};

// The keyboard hook's edge policy with the shortcut engine inside it.
Step keyboard_step(const HookState& state, int code, std::uint32_t message, const KeyEvent& event,
                   const HookInputs& inputs);
// The mouse hook's button edge policy with the mouse shortcut step inside it.
Step mouse_step(const HookState& state, int code, std::uint32_t message, const MouseEvent& event,
                const HookInputs& inputs);
// The mouse shortcut step alone, without the button bookkeeping.
Step mouse_shortcut_step(const HookState& state, std::uint32_t message, const MouseEvent& event,
                         const HookInputs& inputs);

// Whether this event is the release of a press that was consumed: the route
// an exception must still keep.
bool releases_consumed_key(const HookState& state, int code, std::uint32_t message, const KeyEvent& event,
                           const HookQueries& queries);
bool releases_consumed_button(const HookState& state, int code, std::uint32_t message,
                              const MouseEvent& event);

// The state part of the boundary reset: half-finished chords are dropped,
// keys and buttons already held keep the route of their press.
HookState after_boundary_reset(const HookState& state);
void clear_chord_state(ChordState& chord);

std::uint32_t normalize_virtual_key(const KeyEvent& event, const HookQueries& queries);
bool record_typing_key(TypingBurstDetector& burst, std::uint32_t key, std::uint64_t tick_ms,
                       std::uint64_t window, bool eligible);
std::uint32_t mouse_button_id(std::uint32_t message, std::uint32_t mouse_data);
bool is_mouse_input(std::uint32_t message, std::uint32_t mouse_data);
bool is_key_message(std::uint32_t message);

}  // namespace travik
