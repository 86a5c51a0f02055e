/*
 * Decides for a keyboard or mouse event whether it is swallowed or passed on, and which lines and
 * other actions go with it. Each step function copies the given state into a Step, lets a
 * short-lived Engine change that copy and append actions, and returns the whole for the caller to
 * commit. The key and button edges fix the route of repeats and releases, while the Engine tracks
 * held modifiers, matches bindings and words the announcements. The order matters: an edge is
 * marked down before the Engine sees a press, and a key's edge is cleared only after the Engine
 * has seen its release.
 */
#include "travik/hook_step.h"

#include <string_view>
#include <utility>

#include "common/helper_line.h"
#include "travik/key_codes.h"

namespace travik {
namespace {

using velmora::helper_line::EventKind;
using velmora::helper_line::format_event;

constexpr std::uint64_t kBurstWindowMs = 60000;

bool is_key_press(std::uint32_t message) { return message == msg::key_down || message == msg::sys_key_down; }

bool is_button_press(std::uint32_t message) {
  return message == msg::left_button_down || message == msg::right_button_down ||
         message == msg::middle_button_down || message == msg::x_button_down;
}

bool is_button_release(std::uint32_t message) {
  return message == msg::left_button_up || message == msg::right_button_up || message == msg::middle_button_up ||
         message == msg::x_button_up;
}

bool in_range(std::uint32_t code, std::uint32_t low, std::uint32_t high) { return code >= low && code <= high; }

// Keys whose press counts as typing for correction tracking.
bool is_typing_key(std::uint32_t code) {
  return code == vk::backspace || code == vk::tab || code == vk::enter || code == vk::space || code == vk::del ||
         in_range(code, 0x30, 0x39) || in_range(code, 0x41, 0x5A) || in_range(code, 0x60, 0x6F) ||
         in_range(code, 0xBA, 0xC0) || in_range(code, 0xDB, 0xDF) || code == 0xE2 || code == vk::process_key;
}

// Keys that count for the typing burst: characters only.
bool is_character_key(std::uint32_t code) {
  // Narrower than the typing test above: backspace, tab, enter, delete and the process key are
  // left out. Releasing one of those adds nothing to the burst, but does not empty it either.
  return in_range(code, 0x30, 0x39) || in_range(code, 0x41, 0x5A) || in_range(code, 0x60, 0x6F) ||
         code == vk::space || in_range(code, 0xBA, 0xC0) || in_range(code, 0xDB, 0xDF) || code == 0xE2;
}

bool is_shift_code(std::uint32_t code) {
  return code == vk::shift || code == vk::left_shift || code == vk::right_shift;
}

bool is_mask_candidate(std::uint32_t code) {
  return code == vk::left_win || code == vk::right_win || code == vk::left_alt || code == vk::right_alt;
}

bool is_down(const HookQueries& queries, std::uint32_t code) {
  return (queries.key_state(code) & kKeyStateDown) != 0;
}

// The sizes must agree too, so an extra modifier prevents a match: a binding with one modifier
// does not match while two are held.
bool matches_held(const HotkeyBinding& binding, std::span<const std::uint8_t> held) {
  return binding.modifiers.size() == held.size() && modifiers_match_keys(binding.modifiers, held);
}

// One event's work on the state being built. Both hooks share the chord.
class Engine {
 public:
  Engine(Step& out, const HookInputs& inputs) : out_(out), chord_(out.next.chord), in_(inputs) {}

  int keyboard_event(std::uint32_t message, const KeyEvent& event, std::uint32_t key);
  bool mouse_event(std::uint32_t message, const MouseEvent& event);
  void reconcile_held_modifiers();

 private:
  void emit(std::string line) { out_.actions.push_back({HookAction::Kind::emit_line, std::move(line), 0}); }
  void emit(EventKind kind, std::string_view value) { emit(format_event(kind, {value})); }
  void emit_mode(EventKind kind, BindingMode mode) { emit(kind, mode_name(mode)); }
  // Announces a press only. The matching "up" line comes later, from key_release for a key and
  // from mouse_event for a button.
  void emit_activation(BindingMode mode) {
    emit_mode(EventKind::hotkey_down, mode);
    emit_mode(EventKind::hotkey, mode);
  }

  const HotkeyBinding* find_modifier_only(std::span<const std::uint8_t> held) const;
  const HotkeyBinding* find_key_binding(std::uint32_t key, std::span<const std::uint8_t> held) const;
  void mark_menu_mask_keys();
  void update_altgr_state();
  bool is_plain_typing_key(std::uint32_t key) const;
  void typing_bits(const KeyEvent& event, std::uint32_t key);

  int modifier_release(std::uint32_t key);
  int key_release(const KeyEvent& event, std::uint32_t key);
  int press(std::uint32_t key);

  Step& out_;
  // Refers into out_.next, so every chord change lands in the state being returned and never in
  // the caller's current one. The Step must outlive the Engine.
  ChordState& chord_;
  const HookInputs& in_;
};

// Bindings are tried in list order and the first match wins. The pointer refers into the caller's
// binding list and is valid only as long as that list is.
const HotkeyBinding* Engine::find_modifier_only(std::span<const std::uint8_t> held) const {
  for (const HotkeyBinding& binding : in_.bindings) {
    if (!binding.has_key && matches_held(binding, held)) return &binding;
  }
  return nullptr;
}

// Serves mouse buttons as well: button ids equal virtual-key codes, so a button binding is found
// through the same key field.
const HotkeyBinding* Engine::find_key_binding(std::uint32_t key, std::span<const std::uint8_t> held) const {
  for (const HotkeyBinding& binding : in_.bindings) {
    if (binding.has_key && binding.key == key && matches_held(binding, held)) return &binding;
  }
  return nullptr;
}

// A held Alt or Win key has been seen going down by the system; once a
// shortcut used it, its lone release would open a menu unless masked.
void Engine::mark_menu_mask_keys() {
  for (std::uint8_t code : chord_.held_keys()) {
    if (!is_mask_candidate(code)) continue;
    KeyEdge& edge = out_.next.keys[code];
    // A modifier enters the chord only after its edge is marked down, but a consumed one needs no
    // mask, since no application saw its press. The flag is read when keyboard_step handles that
    // key's release.
    if (edge.down && !edge.consumed) edge.mask_on_release = true;
  }
}

// AltGr stays active until both of its keys are gone, so letting go of one while the other is
// still held does not turn the remainder into an ordinary chord.
void Engine::update_altgr_state() {
  if (!chord_.is_held(vk::left_control) && !chord_.is_held(vk::right_alt)) chord_.altgr_active = false;
}

// Repairs the chord after releases the hook never saw (another desktop had
// the input, or the release went to a hook before ours).
void Engine::reconcile_held_modifiers() {
  bool removed = false;
  // The loop walks a copy because remove_held shifts the array, and iterating the live one would
  // skip the entry after each removal. This function only removes: a modifier dropped from the
  // chord comes back through its next press or repeat.
  const ChordState before = chord_;
  for (std::uint8_t code : before.held_keys()) {
    if (is_down(in_.queries, code)) continue;
    chord_.announced.reset(code);
    chord_.remove_held(code);
    removed = true;
  }
  // The chord ended unseen, so its flags must go with it. A leftover chord_fired or
  // standalone_cancelled would keep the next modifier-only shortcut from firing at its release.
  if (removed && chord_.held_count == 0) {
    chord_.standalone_cancelled = false;
    chord_.standalone_candidate = false;
    chord_.chord_fired = false;
    chord_.announced.reset();
  }
  update_altgr_state();
  // The common case stops here; otherwise the key state is queried only for codes still marked as
  // captured.
  if (chord_.capture_keys.none()) return;
  for (std::size_t code = 0; code < chord_.capture_keys.size(); ++code) {
    if (chord_.capture_keys.test(code) && !is_down(in_.queries, static_cast<std::uint32_t>(code))) {
      chord_.capture_keys.reset(code);
    }
  }
}

// Shift alone, or the two AltGr keys while AltGr is active, still type
// characters; any other modifier or a bound key does not.
bool Engine::is_plain_typing_key(std::uint32_t key) const {
  for (std::uint8_t code : chord_.held_keys()) {
    if (is_shift_code(code)) continue;
    if (chord_.altgr_active && (code == vk::left_control || code == vk::right_alt)) continue;
    return false;
  }
  // With AltGr active the binding lookup is skipped, because press() does not activate bindings
  // then either.
  if (!chord_.altgr_active && find_key_binding(key, chord_.held_keys()) != nullptr) return false;
  return true;
}

void Engine::typing_bits(const KeyEvent& event, std::uint32_t key) {
  // Runs on presses, before any binding is looked up, so a typing key that turns out to be part of
  // a shortcut still counts. Injected keys do not, and nothing is queued while there is no main
  // thread to tell.
  if ((event.flags & kKeyFlagInjected) != 0 || !is_typing_key(key) || !in_.main_thread_known) return;
  std::uint64_t value = 1;
  if (key == vk::enter) {
    // Enter alone gives 1 + 2 + 4 = 7; Enter with Shift held gives 1 + 2 = 3.
    value |= 2;
    bool modifier_down = false;
    for (std::uint32_t code : {vk::shift, vk::control, vk::alt, vk::left_win, vk::right_win}) {
      if (is_down(in_.queries, code)) {
        modifier_down = true;
        break;
      }
    }
    if (!modifier_down) value |= 4;
  }
  out_.actions.push_back({HookAction::Kind::typing_bits, {}, value});
}

int Engine::keyboard_event(std::uint32_t message, const KeyEvent& event, std::uint32_t key) {
  const bool pressed = is_key_press(message);
  if (pressed) {
    typing_bits(event, key);
    // Reconciling comes before add_held. The system updates the asynchronous key state only after
    // a low-level hook returns, so a key added first could be looked up as still up and be dropped
    // again.
    reconcile_held_modifiers();
    if (is_modifier_key(key)) {
      chord_.add_held(key);
      if (key == vk::right_alt && chord_.is_held(vk::left_control)) chord_.altgr_active = true;
    }
    return press(key);
  }
  return is_modifier_key(key) ? modifier_release(key) : key_release(event, key);
}

// Fires modifier-only shortcuts, which are decided at the first release rather than at the press,
// because until then another key could still turn the chord into something else. It returns 0
// throughout, so the Engine never asks for a modifier release to be consumed.
int Engine::modifier_release(std::uint32_t key) {
  const bool was_altgr = chord_.altgr_active;
  const bool was_announced = chord_.announced.test(key);
  chord_.announced.reset(key);
  // Taken while the released key is still in the chord, so matching sees the full combination:
  // with two modifiers held, releasing either one is compared as both.
  const ChordState snapshot = chord_;
  const std::span<const std::uint8_t> held = snapshot.held_keys();

  if (!was_altgr && !chord_.standalone_cancelled && chord_.standalone_candidate && !chord_.chord_fired) {
    if (!in_.modes.capture) {
      if (const HotkeyBinding* binding = find_modifier_only(held)) {
        mark_menu_mask_keys();
        emit_mode(EventKind::hotkey_down, binding->mode);
        emit_mode(EventKind::hotkey_up, binding->mode);
        emit_mode(EventKind::hotkey, binding->mode);
        // With these flags set, releasing the remaining modifiers of the same chord does not fire
        // again. They are cleared once nothing is held.
        chord_.standalone_cancelled = true;
        chord_.chord_fired = true;
      }
    } else {
      const std::string text = format_binding(held, 0);
      if (!text.empty()) {
        emit(EventKind::shortcut, text);
        chord_.chord_fired = true;
        if (in_.modes.onboarding) {
          if (const HotkeyBinding* binding = find_modifier_only(held)) {
            mark_menu_mask_keys();
            emit_mode(EventKind::captured, binding->mode);
          }
        }
      }
    }
  }

  // Must follow the matching above. The chord is cleared only when the last modifier is up, which
  // readies the flags for the next one.
  chord_.remove_held(key);
  update_altgr_state();
  if (chord_.held_count == 0) clear_chord_state(chord_);
  if (!was_altgr && was_announced) {
    std::string detail = "phase=released key=";
    detail += key_name_for_code(key);
    detail += " kind=modifier";
    emit(EventKind::hotkey_debug, detail);
  }
  return 0;
}

int Engine::key_release(const KeyEvent& event, std::uint32_t key) {
  const std::size_t index = key_index(key);
  // The mode was stored at the press, so the "up" line is sent even if the modifiers were released
  // first or the bindings have changed since.
  if (chord_.active_key_modes[index] != BindingMode::none) {
    emit_mode(EventKind::hotkey_up, chord_.active_key_modes[index]);
    chord_.active_key_modes[index] = BindingMode::none;
  }
  if (chord_.consumed_keys.test(index)) {
    chord_.consumed_keys.reset(index);
    return 1;
  }
  // Remembered before the bit is cleared, so a key reported as a capture does not count as typing
  // even if capture mode ended before its release.
  const bool was_captured = chord_.capture_keys.test(index);
  chord_.capture_keys.reset(index);
  // Only real, plain characters typed outside capture, onboarding and the recorder feed the burst,
  // and only while there are bindings at all.
  const bool eligible = !was_captured && !in_.modes.capture && !in_.modes.onboarding && !in_.modes.recorder &&
                        !in_.bindings.empty() && (event.flags & kKeyFlagInjected) == 0 &&
                        is_plain_typing_key(key);
  if (!eligible) {
    // An ineligible release empties the count whatever window is in front,
    // so the foreground query (a system call inside the hook) is skipped.
    out_.next.burst.head = 0;
    out_.next.burst.count = 0;
    return 0;
  }
  const std::uint64_t tick = in_.queries.now_ms();
  const std::uint64_t window = in_.queries.foreground_window();
  if (record_typing_key(out_.next.burst, key, tick, window, eligible)) {
    out_.actions.push_back({HookAction::Kind::typing_candidate, {}, window});
  }
  return 0;
}

int Engine::press(std::uint32_t key) {
  const std::size_t index = key_index(key);
  // AltGr typing stays transparent: no activation, capture or escape.
  if (chord_.altgr_active) return 0;
  // Still marked from an earlier activation: consume it again without announcing it twice.
  if (chord_.consumed_keys.test(index)) return 1;
  // Escape is taken only with no modifier held; a chord containing it goes on to the ordinary
  // handling. No active mode is stored, so its release announces nothing.
  if (in_.modes.recorder && key == vk::escape && chord_.held_count == 0) {
    emit(format_event(EventKind::recorder_escape));
    chord_.consumed_keys.set(vk::escape);
    return 1;
  }
  const bool modifier = is_modifier_key(key);
  // Any other key pressed during the chord, bound or not, rules out a modifier-only shortcut. With
  // a binding on Control alone, Control+C must not trigger it when Control comes up.
  if (!modifier && chord_.held_count > 0) chord_.standalone_cancelled = true;

  if (in_.modes.capture) {
    if (modifier) {
      // In capture any set of modifiers may become the new shortcut, so no binding has to match.
      // modifier_release reports it unless another key or a mouse input intervened.
      chord_.standalone_candidate = true;
      if (!chord_.announced.test(key)) {
        chord_.announced.set(key);
        std::string detail = "phase=pressed key=";
        detail += key_name_for_code(key);
        detail += " kind=modifier mode=capture";
        emit(EventKind::hotkey_debug, detail);
      }
      return 0;
    }
    if (!chord_.capture_keys.test(index)) {
      chord_.capture_keys.set(index);
      const std::string text = format_binding(chord_.held_keys(), key);
      if (!text.empty()) {
        emit(EventKind::shortcut, text);
        if (in_.modes.onboarding) {
          if (const HotkeyBinding* binding = find_key_binding(key, chord_.held_keys())) {
            emit_mode(EventKind::captured, binding->mode);
          }
        }
      }
    }
    // Capture never consumes: the editor sees the chord typed, and the keys
    // stay balanced for every application.
    return 0;
  }

  if (!modifier) {
    const HotkeyBinding* binding = find_key_binding(key, chord_.held_keys());
    if (binding == nullptr) return 0;
    mark_menu_mask_keys();
    // Kept per key so that key_release can announce the end of exactly this activation, whatever
    // happens to the modifiers in between.
    chord_.active_key_modes[index] = binding->mode;
    emit_activation(binding->mode);
    chord_.consumed_keys.set(index);
    return 1;
  }

  // Recomputed at each modifier press against everything held. For a binding of Control+Win,
  // Control alone gives false, adding Win gives true, and adding Shift gives false again.
  // Releasing Shift does not restore it, so what remains of that chord does not fire.
  chord_.standalone_candidate = false;
  if (const HotkeyBinding* binding = find_modifier_only(chord_.held_keys())) {
    chord_.standalone_candidate = true;
    if (!chord_.announced.test(key)) {
      chord_.announced.set(key);
      std::string detail = "phase=pressed key=";
      detail += key_name_for_code(key);
      detail += " kind=modifier mode=";
      detail += mode_name(binding->mode);
      emit(EventKind::hotkey_debug, detail);
    }
  }
  return 0;
}

bool Engine::mouse_event(std::uint32_t message, const MouseEvent& event) {
  if (event.extra_info == kOwnKeyTag) return false;
  const std::uint32_t id = mouse_button_id(message, event.mouse_data);
  if (is_button_release(message)) {
    // Ownership, not the current binding, decides a release. The entry is emptied before
    // returning, so a second release without a press is no longer claimed.
    if (id == 0 || !chord_.owned_buttons[id].owned) return false;
    const BindingMode mode = chord_.owned_buttons[id].mode;
    chord_.owned_buttons[id] = OwnedButton{};
    // Consumed at its press, so consumed now, even if the binding changed.
    if (mode != BindingMode::none) emit_mode(EventKind::hotkey_up, mode);
    return true;
  }
  if (!is_mouse_input(message, event.mouse_data)) return false;

  // Releases have already returned, so this is a press or a wheel turn. Either one counts as using
  // the modifiers, so a click or scroll with Control held does not fire a Control-only shortcut.
  if (chord_.held_count > 0) chord_.standalone_cancelled = true;
  if (id == 0) return false;  // a wheel turn
  OwnedButton& owned = chord_.owned_buttons[id];
  if (owned.owned) {
    if (owned.press_time == event.time) return true;  // the same press seen again
    // Its release was lost: close it before the new press is announced.
    if (owned.mode != BindingMode::none) emit_mode(EventKind::hotkey_up, owned.mode);
    owned = OwnedButton{};
  }
  if (chord_.altgr_active) return false;

  const HotkeyBinding* binding = find_key_binding(id, chord_.held_keys());
  // Left and right clicks keep their normal handling even in capture, so they are not reported as
  // new shortcuts; they are consumed only if already bound.
  if (!in_.modes.capture || id == vk::left_button || id == vk::right_button) {
    if (binding == nullptr) return false;
    owned = OwnedButton{true, binding->mode, event.time};
    mark_menu_mask_keys();
    emit_activation(binding->mode);
    return true;
  }
  // Unlike a captured key, a captured button is consumed. The mode none makes its release consumed
  // but silent, since no activation was announced.
  owned = OwnedButton{true, BindingMode::none, event.time};
  mark_menu_mask_keys();
  emit(EventKind::shortcut, format_binding(chord_.held_keys(), id));
  if (in_.modes.onboarding && binding != nullptr) emit_mode(EventKind::captured, binding->mode);
  return true;
}

bool is_own_or_paste(std::uint64_t extra_info) {
  return extra_info == kOwnKeyTag || extra_info == kPasteChordTag;
}

}  // namespace

bool is_key_message(std::uint32_t message) {
  return message == msg::key_down || message == msg::sys_key_down || message == msg::key_up ||
         message == msg::sys_key_up;
}

// Turns the generic Shift, Control and Alt codes into left or right ones, which the AltGr and
// menu-mask tests rely on. Shift is told apart by scan code because the extended flag does not
// distinguish its two sides.
std::uint32_t normalize_virtual_key(const KeyEvent& event, const HookQueries& queries) {
  switch (event.vk) {
    case vk::shift:
      return event.scan == queries.right_shift_scan() ? vk::right_shift : vk::left_shift;
    case vk::control:
      return (event.flags & kKeyFlagExtended) != 0 ? vk::right_control : vk::left_control;
    case vk::alt:
      return (event.flags & kKeyFlagExtended) != 0 ? vk::right_alt : vk::left_alt;
    default:
      return event.vk;
  }
}

std::uint32_t mouse_button_id(std::uint32_t message, std::uint32_t mouse_data) {
  switch (message) {
    case msg::left_button_down:
    case msg::left_button_up:
      return vk::left_button;
    case msg::right_button_down:
    case msg::right_button_up:
      return vk::right_button;
    case msg::middle_button_down:
    case msg::middle_button_up:
      return vk::middle_button;
    case msg::x_button_down:
    case msg::x_button_up: {
      // The high word names the X button: 0x00020000 >> 16 is 2, the second one. Any other value
      // gives 0, which callers treat as no button, so the result can index the button arrays.
      const std::uint32_t which = mouse_data >> 16;
      if (which == 1) return vk::x_button1;
      if (which == 2) return vk::x_button2;
      return 0;
    }
    default:
      return 0;
  }
}

bool is_mouse_input(std::uint32_t message, std::uint32_t mouse_data) {
  switch (message) {
    case msg::left_button_down:
    case msg::left_button_up:
    case msg::right_button_down:
    case msg::right_button_up:
    case msg::middle_button_down:
    case msg::middle_button_up:
    case msg::mouse_wheel:
    case msg::mouse_hwheel:
      return true;
    case msg::x_button_down:
    case msg::x_button_up:
      return mouse_button_id(message, mouse_data) != 0;
    default:
      return false;
  }
}

// Leaves consumed_keys, capture_keys, active_key_modes and owned_buttons alone. Their keys and
// buttons may still be down after the last modifier is up, and their releases need those entries;
// a boundary reset deals with them separately.
void clear_chord_state(ChordState& chord) {
  chord.held_count = 0;
  chord.announced.reset();
  chord.standalone_cancelled = false;
  chord.standalone_candidate = false;
  chord.chord_fired = false;
  chord.altgr_active = false;
}

// Counts character releases in a ring buffer whose head is the oldest entry. It returns true once
// per full burst and then starts again from nothing, so another 61 keys are needed for the next
// true.
bool record_typing_key(TypingBurstDetector& burst, std::uint32_t key, std::uint64_t tick_ms,
                       std::uint64_t window, bool eligible) {
  constexpr std::uint32_t capacity = TypingBurstDetector::kCapacity;
  auto empty = [&burst] {
    burst.head = 0;
    burst.count = 0;
  };
  if (window != burst.window) {
    empty();
    burst.window = window;
  }
  if (!eligible || window == 0) {
    empty();
    return false;
  }
  if (!is_character_key(key)) return false;
  // A clock that stepped back would break the ascending order that the expiry loop relies on to
  // stop at the first recent entry.
  if (burst.count > 0 && tick_ms < burst.times_ms[(burst.head + burst.count - 1) % capacity]) empty();
  // An entry exactly one window old is dropped: with the oldest at 0, a key at 59999 keeps it and
  // a key at 60000 removes it. The subtraction cannot wrap, because the check above ensures that
  // no stored time is later than tick_ms.
  while (burst.count > 0 && tick_ms - burst.times_ms[burst.head] >= kBurstWindowMs) {
    burst.head = (burst.head + 1) % capacity;
    --burst.count;
  }
  // There is a free slot here, because a full buffer is emptied before returning and so count is
  // at most 60. The index wraps: head 58 with count 5 writes slot 63 % 61 = 2.
  burst.times_ms[(burst.head + burst.count) % capacity] = tick_ms;
  ++burst.count;
  if (burst.count >= capacity) {
    empty();
    return true;
  }
  return false;
}

Step keyboard_step(const HookState& state, int code, std::uint32_t message, const KeyEvent& event,
                   const HookInputs& inputs) {
  Step out{state, Verdict::pass, {}};
  // Negative codes, other messages and the program's own tagged input, paste chord included, pass
  // with the state unchanged, so they never become part of a chord or an edge.
  if (code < 0 || is_own_or_paste(event.extra_info) || !is_key_message(message)) return out;

  const std::uint32_t key = normalize_virtual_key(event, inputs.queries);
  KeyEdge& edge = out.next.keys[key_index(key)];
  Engine engine(out, inputs);

  if (is_key_press(message)) {
    // Modifier repeats are not short-cut: they go through the Engine again, which puts back a
    // modifier that reconciling had dropped. add_held ignores duplicates and the announced bit
    // prevents a second debug line.
    if (edge.down && !is_modifier_key(key) && !edge.stale_after_reset) {
      // An auto-repeat of a press already decided: same route, and the
      // engine is skipped so a repeat never activates again.
      out.verdict = edge.consumed ? Verdict::swallow : Verdict::pass;
      return out;
    }
    // The edge is rewritten in full before the Engine runs, so a route or mask flag left from an
    // earlier press cannot carry over, including after a reset that lost the release.
    edge.press_time = event.time;
    edge.down = true;
    edge.consumed = false;
    edge.stale_after_reset = false;
    edge.mask_on_release = false;
    if (engine.keyboard_event(message, event, key) == 1) {
      edge.consumed = true;
      out.verdict = Verdict::swallow;
    }
    return out;
  }

  const bool consumed_route = edge.down && edge.consumed;
  // The result is ignored on purpose: the route was fixed at the press. The call is still needed
  // for the "up" lines and the chord, and it may set mask_on_release on this very key, so the flag
  // is tested only afterwards.
  engine.keyboard_event(message, event, key);
  if (edge.down && edge.mask_on_release && !edge.consumed) {
    out.actions.push_back({HookAction::Kind::send_menu_mask, {}, 0});
  }
  // Cleared last, because mark_menu_mask_keys skips keys that are not down; clearing it earlier
  // would lose the mask of a modifier-only shortcut.
  edge.down = false;
  out.verdict = consumed_route ? Verdict::swallow : Verdict::pass;
  return out;
}

Step mouse_step(const HookState& state, int code, std::uint32_t message, const MouseEvent& event,
                const HookInputs& inputs) {
  Step out{state, Verdict::pass, {}};
  if (code < 0 || event.extra_info == kOwnKeyTag || message == msg::mouse_move) return out;

  const std::uint32_t id = mouse_button_id(message, event.mouse_data);
  ButtonEdge* edge = id != 0 ? &out.next.buttons[id] : nullptr;
  const bool pressed = is_button_press(message);
  const bool released = is_button_release(message);
  bool consumed_route = false;
  if (edge != nullptr && pressed) {
    // The event time tells a repeated delivery from a new press: the same time gets the earlier
    // verdict and does not reach the Engine.
    if (edge->down && edge->press_time == event.time) {
      out.verdict = edge->consumed ? Verdict::swallow : Verdict::pass;
      return out;
    }
    // Down with another time: a new press, the earlier release was lost.
    edge->down = true;
    edge->consumed = false;
    edge->press_time = event.time;
  }
  if (edge != nullptr && released) {
    consumed_route = edge->down && edge->consumed;
    edge->down = false;
  }

  Engine engine(out, inputs);
  // Drops modifiers whose release was missed before bindings are compared, so a plain click is not
  // taken for a modified one. Mouse moves returned earlier and cost no key-state queries.
  if (is_mouse_input(message, event.mouse_data)) engine.reconcile_held_modifiers();
  const bool consume = engine.mouse_event(message, event);
  if (edge != nullptr && pressed && consume) edge->consumed = true;
  // A release follows its press's edge rather than the Engine's answer, so an application sees
  // both halves of a click or neither.
  const bool swallow = (edge != nullptr && released) ? consumed_route : consume;
  out.verdict = swallow ? Verdict::swallow : Verdict::pass;
  return out;
}

// Works without button edges or reconciling: the verdict comes from the Engine's owned_buttons
// alone, and held modifiers are taken as the state records them.
Step mouse_shortcut_step(const HookState& state, std::uint32_t message, const MouseEvent& event,
                         const HookInputs& inputs) {
  Step out{state, Verdict::pass, {}};
  Engine engine(out, inputs);
  out.verdict = engine.mouse_event(message, event) ? Verdict::swallow : Verdict::pass;
  return out;
}

// Answers from the given state without building a step or changing anything. It applies the same
// filters and key normalisation as keyboard_step, so both agree on which releases belong to a
// consumed press.
bool releases_consumed_key(const HookState& state, int code, std::uint32_t message, const KeyEvent& event,
                           const HookQueries& queries) {
  if (code < 0 || is_own_or_paste(event.extra_info)) return false;
  if (message != msg::key_up && message != msg::sys_key_up) return false;
  const KeyEdge& edge = state.keys[key_index(normalize_virtual_key(event, queries))];
  return edge.down && edge.consumed;
}

bool releases_consumed_button(const HookState& state, int code, std::uint32_t message,
                              const MouseEvent& event) {
  if (code < 0 || event.extra_info == kOwnKeyTag || !is_button_release(message)) return false;
  const std::uint32_t id = mouse_button_id(message, event.mouse_data);
  if (id == 0) return false;
  const ButtonEdge& edge = state.buttons[id];
  return edge.down && edge.consumed;
}

// Forgets the chord and all pending announcements, but keeps which keys and buttons are down and
// how their presses were routed. A key swallowed before the reset therefore still has its release
// swallowed, only without an "up" line. The typing burst and a pending mask release also carry
// over.
HookState after_boundary_reset(const HookState& state) {
  HookState next = state;
  for (KeyEdge& edge : next.keys) edge.stale_after_reset = true;
  clear_chord_state(next.chord);
  next.chord.consumed_keys.reset();
  next.chord.capture_keys.reset();
  next.chord.active_key_modes.fill(BindingMode::none);
  // Only the mode is emptied; owned stays set so that the Engine still claims the release of a
  // button it consumed.
  for (OwnedButton& owned : next.chord.owned_buttons) owned.mode = BindingMode::none;
  return next;
}

}  // namespace travik
