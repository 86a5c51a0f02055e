// The hotkey-routing self-test: an ordered list of keyboard and mouse
// scenarios fed into the production hook procedures with the system replaced
// by fakes. After every event it checks whether the event was consumed or
// handed on, what reached standard output and what was injected.

#include <array>
#include <deque>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "travik/key_codes.h"
#include "travik/self_test_support.h"
#include "travik/self_tests.h"

namespace travik {
namespace {

// Drives synthetic key and mouse events through the hook runtime and compares four records kept by
// one shared harness: the return value, the count of events handed on, the captured output lines
// and the injected batches. The harness swaps three system functions and the output writer for
// lambdas on construction and puts them back on destruction. Scenarios begin by publishing
// bindings, which also wipes hook and harness state, so mode flags and send plans must be set
// after that call. Keys then pass through settle, which also keeps a model of the keys the
// foreground application believes are down.
constexpr std::uint32_t kA = 0x41;
constexpr std::uint32_t kK = 0x4B;
constexpr std::uint32_t kV = 0x56;
// The wheel delta travels in the high word as a signed 16-bit value: 0x0078 is +120 and 0xFF88 is
// -120.
constexpr std::uint32_t kWheelUp = 0x00780000;
constexpr std::uint32_t kWheelDown = 0xFF880000;
// The X button number sits in the high word, here 1.
constexpr std::uint32_t kX1Data = 0x00010000;

using self_test::check;

// The installed lambdas capture this, so the harness must stay at one address for as long as they
// are in place. It is built once per run and shared by the scenarios, which is why state has to be
// wiped between them.
class RoutingHarness {
 public:
  RoutingHarness(HookRuntime& hooks, EventLineQueue& output) : hooks_(hooks), output_(output) {
    // The originals are copied before the fakes are assigned below; in the other order the
    // destructor would put the fakes back.
    saved_next_ = hooks_.system().next_keyboard_hook;
    saved_key_state_ = hooks_.system().queries.key_state;
    saved_send_input_ = hooks_.system().send_input;
    // The exchange returns the previous writer, so saving and replacing happen in one step. A
    // newline is added after each line so that a search for "hotkey:dictate\n" matches only where
    // the line ends.
    saved_writer_ = output_.exchange_writer([this](std::string_view line) {
      captured_ += line;
      captured_ += '\n';
    });
    hooks_.system().next_keyboard_hook = [this](int, std::uint32_t, const KeyEvent& event) {
      // Events with our own tag are left out of the count. A menu mask sent while a physical Alt
      // up is being handled would otherwise raise the count from 1 to 3 and break the exactly-once
      // check in settle.
      if (event.extra_info != kOwnKeyTag) ++pass_count_;
      return downstream_;
    };
    // Key-state queries are answered from the foreground model, not the real keyboard. The model
    // is updated only after the hook returns, and a swallowed key never enters it, so a physically
    // held but consumed K is reported as up.
    hooks_.system().queries.key_state = [this](std::uint32_t code) { return foreground_[key_index(code)]; };
    hooks_.system().send_input = [this](std::span<const InjectedKey> inputs) { return fake_send_input(inputs); };
  }

  // The hook runtime and the output queue outlive this object, so lambdas that point into it must
  // be gone before its members are destroyed.
  ~RoutingHarness() {
    hooks_.system().next_keyboard_hook = std::move(saved_next_);
    hooks_.system().queries.key_state = std::move(saved_key_state_);
    hooks_.system().send_input = std::move(saved_send_input_);
    output_.exchange_writer(std::move(saved_writer_));
  }

  void reset() {
    hooks_.reset_hook_state("self_test", false);
    // reset_hook_state alone is not enough: pressed keys keep their routes across it, which the
    // boundary scenarios rely on. Assigning a fresh HookState stops a key left down by one
    // scenario from deciding how the next one is routed.
    hooks_.state() = HookState{};
    hooks_.typing_candidate.store(0);
    foreground_.fill(0);
    injections_.clear();
    plan_.clear();
    pass_count_ = 0;
    downstream_ = 0;
    bad_injection_ = false;
    hooks_.capture_mode.store(false);
    hooks_.onboarding.store(false);
    hooks_.recorder_active.store(false);
    // Cleared last, so that lines captured during the steps above do not count towards the next
    // scenario.
    captured_.clear();
  }

  // The first text becomes a dictate binding and later ones translate, so {"RightAlt",
  // "RightAlt+RightShift"} gives one of each. An empty list is valid and publishes no bindings.
  // Because this begins with reset, it cannot be used to change bindings in the middle of a chord.
  void set_bindings(std::initializer_list<std::string_view> texts) {
    reset();
    auto list = std::make_shared<HotkeyBindingList>();
    bool first = true;
    for (std::string_view text : texts) {
      HotkeyBinding binding;
      check(parse_hotkey_binding(first ? BindingMode::dictate : BindingMode::translate, text, binding),
            "fixture binding parse");
      list->push_back(std::move(binding));
      first = false;
    }
    hooks_.bindings().store(std::move(list));
  }

  // Through keyboard_hook_guard, as keyboard_hook_proc hands it on.
  bool key(std::uint32_t code, bool up, std::uint32_t flags = 0, bool system = false) {
    // Gives 256 for key down, 257 for key up, 260 for system key down and 261 for system key up.
    const std::uint32_t message = 256 + (up ? 1 : 0) + (system ? 4 : 0);
    // The flag is static and outlives a single event. Calling the guard directly skips
    // keyboard_hook_proc, so a value left by an earlier event has to be cleared here.
    HookRuntime::set_release_consumed(false);
    // Must be read before the guard runs, since settle works from the difference.
    const std::uint64_t before = pass_count_;
    const std::intptr_t result = hooks_.keyboard_hook_guard(0, message, KeyEvent{code, 0, flags, 0, 0, 0});
    return settle(code, up, flags, result, before);
  }
  bool down(std::uint32_t code, std::uint32_t flags = 0) { return key(code, false, flags); }
  bool up(std::uint32_t code, std::uint32_t flags = 0) { return key(code, true, flags); }

  // Through keyboard_hook_proc itself, with the same checks by hand.
  bool proc_key(std::uint32_t code, std::uint32_t message, std::uint32_t flags = 0) {
    const std::uint64_t before = pass_count_;
    const std::intptr_t result = hooks_.keyboard_hook_proc(0, message, KeyEvent{code, 0, flags, 0, 0, 0});
    // Both release messages count as up; missing the system variant would leave Alt marked as held
    // in the foreground model after its release.
    const bool up = message == msg::key_up || message == msg::sys_key_up;
    return settle(code, up, flags, result, before);
  }

  // Through mouse_hook_guard, as mouse_hook_proc hands it on.
  bool mouse(std::uint32_t message, std::uint32_t data) {
    // Cleared for the same reason as in key. No pass counter exists for mouse events, so the
    // return value alone tells a consumed event from one handed on.
    HookRuntime::set_release_consumed(false);
    const std::intptr_t result = hooks_.mouse_hook_guard(0, message, MouseEvent{0, 0, data, 0, 100, 0, 0});
    check_injections();
    return result == 1;
  }
  bool proc_mouse(std::uint32_t message, std::uint32_t data) {
    const std::intptr_t result = hooks_.mouse_hook_proc(0, message, MouseEvent{0, 0, data, 0, 100, 0, 0});
    check_injections();
    return result == 1;
  }

  // Counts matches that do not overlap by resuming just past the previous one. The text must not
  // be empty, because the search position advances by its length.
  std::size_t count_output(std::string_view text) const {
    std::size_t count = 0;
    for (std::size_t at = captured_.find(text); at != std::string::npos; at = captured_.find(text, at + text.size())) {
      ++count;
    }
    return count;
  }

  // Ask with a side-specific code such as vk::right_alt: generic modifier codes are stored under
  // their left or right key. The code indexes the table directly and must be below 256.
  bool held_in_foreground(std::uint32_t code) const { return (foreground_[code] & kKeyStateDown) != 0; }
  const std::vector<std::vector<InjectedKey>>& injections() const { return injections_; }
  // Each entry limits one send_input call, in order. Once the entries run out, calls are accepted
  // in full.
  void plan(const std::vector<std::uint32_t>& accepts) { plan_.assign(accepts.begin(), accepts.end()); }
  void set_downstream(std::intptr_t result) { downstream_ = result; }
  std::uint64_t pass_count() const { return pass_count_; }
  HookRuntime& hooks() { return hooks_; }

  // The checks every fed key gets: it reached the next hook exactly once
  // unless swallowed; a passed edge updates what the foreground sees.
  bool settle(std::uint32_t code, bool up, std::uint32_t flags, std::intptr_t result, std::uint64_t before) {
    check_injections();
    const std::uint64_t reached = pass_count_ - before;
    // A handed-on event returns the next hook's result, which may be 1 too.
    const bool swallowed = result == 1 && reached == 0;
    check(swallowed || reached == 1, "each passed edge must reach the next hook exactly once");
    // A swallowed edge leaves the model alone, as the foreground never saw it. An up that is
    // wrongly swallowed therefore shows as a key still held.
    if (!swallowed) foreground_[foreground_code(code, flags)] = up ? 0 : kKeyStateDown;
    return swallowed;
  }

 private:
  // Picks the side for generic modifier codes as the foreground would see them: vk::alt with the
  // extended flag is stored as right Alt, without it as left Alt. This lets a generic down be
  // paired with a side-specific up.
  static std::uint32_t foreground_code(std::uint32_t code, std::uint32_t flags) {
    const bool extended = (flags & kKeyFlagExtended) != 0;
    if (code == vk::alt) return extended ? vk::right_alt : vk::left_alt;
    if (code == vk::control) return extended ? vk::right_control : vk::left_control;
    if (code == vk::shift) return vk::left_shift;  // scan code 0 is never the right Shift's
    return key_index(code);
  }

  // Stands in for the system call: it records the batch, accepts a prefix of it, plays that prefix
  // to the next hook and the foreground model, and returns how many inputs were taken, which is
  // what the caller uses to detect a partial send.
  std::uint32_t fake_send_input(std::span<const InjectedKey> inputs) {
    injections_.emplace_back(inputs.begin(), inputs.end());
    for (const InjectedKey& input : inputs) {
      // Only the menu mask key with our own tag may be injected. Anything else is noted here and
      // reported by check_injections once the hook has returned.
      if (input.vk != vk::menu_mask || input.extra_info != kOwnKeyTag) bad_injection_ = true;
    }
    std::uint32_t accepted = static_cast<std::uint32_t>(inputs.size());
    if (!plan_.empty()) {
      // The planned count is capped at the batch size. With a plan of {1, 1} and a down-up pair,
      // the first call takes only the down, and a retry holding a single up is then taken whole.
      accepted = std::min(plan_.front(), accepted);
      plan_.pop_front();
    }
    // Only accepted inputs take effect, so a pair cut after its down leaves the mask key held in
    // the model until a later call delivers the up.
    for (std::uint32_t i = 0; i < accepted; ++i) {
      const bool release = (inputs[i].flags & kKeyEventKeyUp) != 0;
      const KeyEvent event{inputs[i].vk, 0, kKeyFlagInjected, 0, inputs[i].extra_info, 0};
      hooks_.system().next_keyboard_hook(0, release ? msg::key_up : msg::key_down, event);
      foreground_[key_index(inputs[i].vk)] = release ? 0 : kKeyStateDown;
    }
    return accepted;
  }

  // The fake runs inside the hook guard, which would contain a throw there.
  void check_injections() const { check(!bad_injection_, "hotkey injection must contain only the menu mask key"); }

  HookRuntime& hooks_;
  EventLineQueue& output_;
  decltype(HookSystem::next_keyboard_hook) saved_next_;
  decltype(HookQueries::key_state) saved_key_state_;
  decltype(HookSystem::send_input) saved_send_input_;
  EventLineQueue::LineWriter saved_writer_;

  std::string captured_;
  // Grows throughout a scenario; callers compare it with an earlier reading and do not use the
  // absolute value.
  std::uint64_t pass_count_ = 0;
  std::intptr_t downstream_ = 0;
  // One entry per virtual key, holding kKeyStateDown while the foreground has seen a down without
  // its up.
  std::array<std::uint16_t, 256> foreground_{};
  // One inner vector per send_input call, including inputs that were refused, so tests can check
  // how keys were batched and what was retried.
  std::vector<std::vector<InjectedKey>> injections_;
  std::deque<std::uint32_t> plan_;
  // Stays set until reset, so a bad batch is still reported if later batches are fine.
  bool bad_injection_ = false;
};

void downstream_results_stay_theirs(RoutingHarness& t) {
  t.set_bindings({"RightAlt"});
  // The value 1 equals our own consumed result and is the ambiguous case; 37 shows that the value
  // itself comes back and is not reduced to yes or no.
  for (std::intptr_t downstream : {1, 37}) {
    for (std::uint32_t code : {kA, vk::left_control}) {
      t.set_downstream(downstream);
      const std::uint64_t before = t.pass_count();
      // Called directly because proc_key returns only whether the event was swallowed, which would
      // hide the difference between 1 and 37.
      const std::intptr_t result = t.hooks().keyboard_hook_proc(0, msg::key_down, KeyEvent{code, 0, 0, 0, 0, 0});
      check(result == downstream, "downstream consumption result is returned unchanged");
      check(t.pass_count() == before + 1, "each passed edge must reach the next hook exactly once");
      // Done by hand after the direct call, so that the foreground model records the down before
      // the matching up is fed.
      t.settle(code, false, 0, result, before);
      check(!t.hooks().state().keys[code].consumed, "downstream hook consumption must not become our physical route");
      t.set_downstream(0);
      check(!t.up(code), "physical up still forwarded after downstream consumed down");
    }
  }
  check(t.injections().empty(), "downstream consumption never creates modifier repair input");
}

void incomplete_control_prefix_is_transparent(RoutingHarness& t) {
  for (std::uint32_t control : {vk::left_control, vk::right_control}) {
    // Both bindings start with Control and neither is completed below, so holding Control must not
    // cost the user wheel, click or Control+V.
    t.set_bindings({"Control+Shift", "Control+K"});
    check(!t.down(control), "incomplete Control prefix must pass");
    check(!t.proc_mouse(msg::mouse_wheel, kWheelUp), "Control wheel must pass");
    check(!t.proc_mouse(msg::mouse_hwheel, kWheelDown), "horizontal wheel must pass");
    check(!t.proc_mouse(msg::left_button_down, 0) && !t.proc_mouse(msg::left_button_up, 0),
          "Control click must pass");
    check(!t.down(kV) && !t.up(kV), "unbound Control V must pass");
    check(!t.up(control) && !t.held_in_foreground(control), "real Control release must pass");
    check(t.injections().empty() && t.count_output("hotkey:dictate") == 0,
          "unmatched input never injects or activates");
  }
}

void control_chord_is_consumed_as_a_pair(RoutingHarness& t) {
  for (bool control_first : {false, true}) {
    t.set_bindings({"Control+K"});
    check(!t.down(vk::left_control), "Control letter prefix");
    // The second down is a keyboard repeat. K was swallowed, so the key-state query reports it as
    // up although it is still held; the hook has to recognise the repeat from its own record, or
    // the hotkey would fire twice.
    check(t.down(kK) && t.down(kK), "terminal key down and repeat consumed");
    check(t.count_output("hotkey:dictate\n") == 1, "repeat must not reactivate with async key absent");
    // Both release orders are tried. With Control gone the chord no longer matches, yet the K up
    // must still be consumed, because its down never reached the foreground.
    if (control_first) check(!t.up(vk::left_control), "Control released before terminal");
    check(t.up(kK), "consumed terminal up");
    if (!control_first) check(!t.up(vk::left_control), "Control released after terminal");
    check(t.injections().empty() && t.count_output("hotkey_up:dictate\n") == 1,
          "Control chord pairs without injection");
  }
}

void wheel_stress(RoutingHarness& t) {
  t.set_bindings({"Control+Shift"});
  // Many rounds on one hook state, with no reset between them, so that anything left behind by a
  // round can build up and show in the final check.
  for (int i = 0; i < 500; ++i) {
    check(!t.down(vk::left_control) && !t.proc_mouse(msg::mouse_wheel, kWheelUp) && !t.up(vk::left_control),
          "repeated wheel then immediate Control up must pass");
  }
  check(t.injections().empty() && !t.held_in_foreground(vk::left_control),
        "stress sequence has no pending injection or held Control");
}

// Both presses, then both releases, in the four orders.
template <typename Checks>
void modifier_pair_orders(RoutingHarness& t, std::string_view binding, std::uint32_t first, std::uint32_t second,
                          Checks&& checks) {
  // For left Control and left Shift, the pass with true and false presses Control then Shift and
  // releases Shift then Control. Bindings are published again for each order, so the callback can
  // expect counts to start from zero.
  for (bool first_pressed_first : {true, false}) {
    for (bool first_released_first : {true, false}) {
      t.set_bindings({binding});
      const std::uint32_t press_a = first_pressed_first ? first : second;
      const std::uint32_t press_b = first_pressed_first ? second : first;
      const std::uint32_t release_a = first_released_first ? first : second;
      const std::uint32_t release_b = first_released_first ? second : first;
      checks(press_a, press_b, release_a, release_b);
    }
  }
}

void pure_control_shift_chord(RoutingHarness& t) {
  // The callback receives the two presses in order as a and b, then the two releases in order as c
  // and d.
  modifier_pair_orders(t, "Control+Shift", vk::left_control, vk::left_shift,
                       [&](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
                         check(!t.proc_key(a, msg::key_down) && !t.proc_key(b, msg::key_down),
                               "Control Shift modifiers both pass");
                         check(!t.proc_key(c, msg::key_up), "Control Shift first up passes");
                         check(!t.proc_key(d, msg::key_up), "Control Shift last up passes");
                         check(t.injections().empty() && t.count_output("hotkey:dictate\n") == 1,
                               "pure Control chord never injects");
                       });
}

void pure_alt_shift_chord(RoutingHarness& t) {
  modifier_pair_orders(t, "RightAlt+RightShift", vk::right_alt, vk::right_shift,
                       [&](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
                         check(!t.proc_key(a, msg::key_down) && !t.proc_key(b, msg::key_down),
                               "pure modifier keys pass in either order");
                         check(!t.proc_key(c, msg::key_up), "first modifier release passes");
                         check(!t.proc_key(d, msg::key_up), "last modifier release passes");
                         check(t.count_output("hotkey:dictate\n") == 1, "pure modifier chord emits once");
                         // A chord with Alt needs one mask call where the Control chord above
                         // needs none, because Windows opens the menu on an Alt release with no
                         // other key between. The count must be one whether Alt goes up first or
                         // last.
                         check(t.injections().size() == 1, "mask passed Alt only after full chord is confirmed");
                       });
}

void longer_chord_wins(RoutingHarness& t) {
  t.set_bindings({"RightAlt", "RightAlt+RightShift"});
  // RightAlt is the dictate binding and also the start of the translate one, so its down cannot
  // activate anything yet. If it did, the dictate count below would be 1.
  check(!t.down(vk::right_alt) && !t.down(vk::right_shift), "standalone Alt and longer full binding both pass");
  check(!t.up(vk::right_shift) && !t.up(vk::right_alt), "default modifier pair ups pass");
  check(t.count_output("hotkey:translate\n") == 1 && t.count_output("hotkey:dictate\n") == 0,
        "longer default chord wins");
}

void system_key_cancels_standalone_alt(RoutingHarness& t) {
  // Five keys in two release orders give ten runs, covering combinations such as Alt+Tab and
  // Alt+Enter that must keep working while RightAlt alone is bound.
  for (std::uint32_t code : {kA, vk::enter, vk::tab, vk::space, vk::process_key}) {
    for (bool alt_released_early : {true, false}) {
      t.set_bindings({"RightAlt", "RightAlt+RightShift"});
      check(!t.proc_key(vk::right_alt, msg::sys_key_down, kKeyFlagExtended), "RightAlt prefix passes immediately");
      // The foreground must already hold Alt when the second key arrives; an Alt down that was
      // withheld and replayed later would break the combination.
      check(t.held_in_foreground(vk::right_alt) && !t.proc_key(code, msg::sys_key_down, kKeyFlagAltDown),
            "foreground sees Alt held for unrelated system key");
      if (alt_released_early) {
        check(!t.proc_key(vk::right_alt, msg::sys_key_up, kKeyFlagExtended), "Alt can release before system key");
      }
      check(!t.proc_key(code, msg::sys_key_up), "system key up passes");
      if (!alt_released_early) {
        check(!t.proc_key(vk::right_alt, msg::sys_key_up, kKeyFlagExtended), "Alt can release after system key");
      }
      // The second key ended the lone Alt tap, so the Alt release must neither start dictation nor
      // send a mask, whichever key went up first.
      check(t.count_output("hotkey:dictate\n") == 0 && t.injections().empty() &&
                !t.held_in_foreground(vk::right_alt),
            "unrelated chord cancels standalone Alt without replay or held Alt");
    }
  }
}

void standalone_alt(RoutingHarness& t) {
  t.set_bindings({"RightAlt"});
  // Whether Alt is a tap or the start of a chord is known only at its release, so neither the
  // hotkey nor the mask may come with the down.
  check(!t.down(vk::right_alt) && t.injections().empty(), "standalone Alt down does not mask before release");
  check(!t.up(vk::right_alt) && t.count_output("hotkey:dictate\n") == 1 && t.injections().size() == 1,
        "standalone Alt triggers once and masks menu on release");
}

void onboarding_practice(RoutingHarness& t) {
  t.set_bindings({"RightAlt"});
  // The flags are set after set_bindings because reset turns both off.
  t.hooks().capture_mode.store(true);
  t.hooks().onboarding.store(true);
  for (int tap = 0; tap < 2; ++tap) {
    // Compared with the count at the start of the tap: the first goes from 0 to 1 and the second
    // from 1 to 2, which shows that one tap does not use up the state the next one needs.
    const std::size_t calls = t.injections().size();
    check(!t.down(vk::right_alt) && t.injections().size() == calls, "onboarding Alt down passes without a mask");
    check(!t.up(vk::right_alt) && t.injections().size() == calls + 1 && !t.held_in_foreground(vk::right_alt),
          "onboarding Alt masks the system menu and forwards the physical release");
  }
  check(t.count_output("shortcut:RightAlt\n") == 2 && t.count_output("captured:dictate\n") == 2,
        "each onboarding Alt tap captures the binding and triggers once");
}

void capture_without_practice(RoutingHarness& t) {
  for (bool onboarding : {false, true}) {
    // Two ways to capture without a match: settings capture with RightAlt bound, and onboarding
    // with LeftAlt bound while RightAlt is pressed. Neither triggers the shortcut, so neither may
    // send a mask.
    t.set_bindings({onboarding ? "LeftAlt" : "RightAlt"});
    t.hooks().capture_mode.store(true);
    t.hooks().onboarding.store(onboarding);
    check(!t.down(vk::right_alt) && !t.up(vk::right_alt) && t.injections().empty(),
          "settings capture and unmatched onboarding Alt do not mask");
    check(t.count_output("shortcut:RightAlt\n") == 1 && t.count_output("captured:dictate\n") == 0,
          "ordinary capture records the shortcut without triggering practice");
  }
}

void ime_input(RoutingHarness& t) {
  t.set_bindings({"RightAlt"});
  check(!t.key(vk::alt, false, kKeyFlagExtended, true), "generic extended Alt down maps to RightAlt and passes");
  check(!t.down(vk::process_key) && !t.up(vk::process_key), "IME processing cancels the standalone candidate");
  const std::uint32_t injected_extended = kKeyFlagInjected | kKeyFlagExtended;
  // The injected up clears right Alt in the foreground model while the physical key is still held.
  // The physical up that follows therefore finds the key already released, and must be handed on
  // all the same.
  check(!t.key(vk::alt, false, injected_extended, true) && !t.key(vk::alt, true, injected_extended, true),
        "injected IME Alt pair passes");
  check(!t.key(vk::right_alt, true, kKeyFlagExtended, true) && !t.held_in_foreground(vk::right_alt),
        "physical Alt up still passes after injected IME edges");
  check(t.injections().empty() && t.count_output("hotkey:dictate\n") == 0,
        "IME input never records or replays modifiers");
}

void alt_with_the_mouse(RoutingHarness& t) {
  for (std::uint32_t message : {msg::left_button_down, msg::right_button_down, msg::mouse_wheel, msg::mouse_hwheel}) {
    t.set_bindings({"RightAlt"});
    check(!t.down(vk::right_alt), "Alt before mouse passes");
    check(!t.proc_mouse(message, kWheelUp), "unbound Alt mouse input passes");
    // Button presses get their matching release before Alt goes up; the wheel messages have none.
    if (message == msg::left_button_down) {
      check(!t.proc_mouse(msg::left_button_up, kWheelUp), "Alt selection release passes");
    }
    if (message == msg::right_button_down) {
      check(!t.proc_mouse(msg::right_button_up, kWheelUp), "Alt context click release passes");
    }
    check(!t.up(vk::right_alt) && !t.held_in_foreground(vk::right_alt) && t.injections().empty(),
          "mouse chord leaves no Alt or mask down");
    check(t.count_output("hotkey:dictate\n") == 0, "mouse cancels standalone Alt recording");
  }
}

void pending_alt_across_boundaries(RoutingHarness& t) {
  for (std::string_view reason : {"shortcuts_updated", "capture_mode_updated", "desktop_switch", "hook_exception",
                                  "shutdown"}) {
    t.set_bindings({"RightAlt"});
    check(!t.down(vk::right_alt), "Alt passes before lifecycle boundary");
    // The foreground has already seen the Alt down, so its up must pass after the boundary or Alt
    // would stay stuck. The tap itself is dropped, so the release does not start dictation.
    t.hooks().reset_hook_state(reason, true);
    check(!t.up(vk::right_alt) && !t.held_in_foreground(vk::right_alt), "Alt release passes across every boundary");
    check(t.injections().empty() && t.count_output("hotkey:dictate\n") == 0,
          "boundary cancels pending Alt without injection");
  }
}

void alt_enter_stress(RoutingHarness& t) {
  t.set_bindings({"RightAlt"});
  for (int i = 0; i < 500; ++i) {
    // The conditions run from left to right as Alt down, Enter down, Enter up, Alt up. RightAlt
    // alone is bound, so a round in which Enter failed to cancel the tap would show up in the
    // dictate count.
    check(!t.down(vk::right_alt) && !t.key(vk::enter, false, kKeyFlagAltDown, true) && !t.up(vk::enter) &&
              !t.up(vk::right_alt),
          "repeated Alt Enter must pass");
  }
  check(!t.held_in_foreground(vk::right_alt) && t.injections().empty() && t.count_output("hotkey:dictate\n") == 0,
        "Alt Enter stress leaves no held modifier or pending injection");
}

void configuration_change_while_alt_is_down(RoutingHarness& t) {
  for (bool capture_pass : {false, true}) {
    // Two ways for Alt to pass before the binding takes effect: nothing is bound, or capture mode
    // is on.
    if (capture_pass) {
      t.set_bindings({"RightAlt"});
      t.hooks().capture_mode.store(true);
    } else {
      t.set_bindings({});
    }
    check(!t.down(vk::right_alt) && t.held_in_foreground(vk::right_alt),
          "Alt already visible before configuration changes");
    t.hooks().capture_mode.store(false);
    HotkeyBinding late;
    check(parse_hotkey_binding(BindingMode::dictate, "RightAlt", late), "late RightAlt binding parse");
    // Stored directly because set_bindings would also reset the hook state and forget that Alt is
    // down, which is the situation under test.
    t.hooks().bindings().store(std::make_shared<const HotkeyBindingList>(HotkeyBindingList{late}));
    t.hooks().reset_hook_state(capture_pass ? "capture_mode_updated" : "shortcuts_updated", true);
    // An injected repeat arrives while the new binding is active. If it replaced the route of the
    // physical press, the real Alt up could be swallowed and Alt would remain held.
    check(!t.down(vk::right_alt, kKeyFlagInjected | kKeyFlagExtended),
          "injected repeated Alt down cannot replace the passed route");
    check(!t.up(vk::right_alt) && !t.held_in_foreground(vk::right_alt),
          "original Alt up cannot be swallowed after an injected repeat");
  }
}

void altgr_typing(RoutingHarness& t) {
  t.set_bindings({"RightAlt"});
  // On layouts with AltGr, Windows reports the key as left Control followed by right Alt, so the
  // bound RightAlt is down here as part of typing a character.
  check(!t.down(vk::left_control) && !t.down(vk::right_alt) && !t.down(kA) && !t.up(kA),
        "AltGr typing remains transparent");
  check(!t.up(vk::left_control) && !t.up(vk::right_alt) && t.injections().empty(), "AltGr ups never replay Control");
}

void keyboard_capture(RoutingHarness& t) {
  t.set_bindings({"Control+K"});
  t.hooks().capture_mode.store(true);
  check(!t.down(vk::left_control) && !t.down(kK) && !t.up(kK) && !t.up(vk::left_control),
        "keyboard capture passes physical edges");
  // K passes although Control+K is bound, because capture only reports the chord. The line names
  // the key that was held, LeftControl, and not the generic Control of the binding.
  check(t.count_output("shortcut:LeftControl+K\n") == 1 && t.injections().empty(),
        "capture emits without recorder or injection");
}

void boundary_inside_consumed_chord(RoutingHarness& t) {
  for (std::string_view reason : {"shortcuts_updated", "capture_mode_updated", "desktop_switch", "hook_exception"}) {
    t.set_bindings({"Control+K"});
    check(!t.down(vk::left_control) && t.down(kK), "begin before boundary");
    t.hooks().reset_hook_state(reason, true);
    // Each up follows the route of its own down: Control was passed and K consumed. Choosing again
    // after the boundary could leave Control held or give the foreground a K up without a down.
    check(!t.up(vk::left_control) && t.up(kK), "boundary preserves both original routes");
    check(t.injections().empty(), "boundary never releases physical Control");
    check(!t.down(vk::left_control) && t.down(kK) && t.up(kK) && !t.up(vk::left_control),
          "next chord after boundary usable");
  }
}

void lost_up_across_desktop_switch(RoutingHarness& t) {
  t.set_bindings({"Control+K"});
  check(!t.down(vk::left_control) && t.down(kK), "lost up before desktop switch");
  t.hooks().reset_hook_state("desktop_switch", true);
  // The first K never gets its up, as happens when another desktop takes the keyboard. Control is
  // released and pressed again to begin a new chord.
  check(!t.up(vk::left_control) && !t.down(vk::left_control), "new modifier chord after desktop boundary");
  // A second K down within one chord counts as a repeat and adds nothing. After the boundary it
  // must be a new press, taking the count from 1 to 2.
  check(t.down(kK) && t.count_output("hotkey:dictate\n") == 2, "boundary re-arms a key after lost up");
  check(t.up(kK) && !t.up(vk::left_control), "re-armed key retains paired up");
}

void modifier_with_mouse_button(RoutingHarness& t) {
  t.set_bindings({"Control+MouseX1"});
  check(!t.down(vk::left_control) && t.mouse(msg::x_button_down, kX1Data), "mouse completing button consumed");
  // Control goes up first, and the button release is still consumed because its press was.
  check(!t.up(vk::left_control) && t.mouse(msg::x_button_up, kX1Data), "mouse and Control routes retained");
  check(t.injections().empty(), "mouse chord no Control injection");
}

void menu_mask_after_alt_and_win_chords(RoutingHarness& t) {
  for (std::uint32_t modifier : {vk::left_win, vk::right_win, vk::left_alt, vk::right_alt}) {
    t.set_bindings({"Win+K", "Alt+K"});
    // K is swallowed, so the foreground sees only the modifier go down and up, which would open
    // the Start menu or the window menu without a mask.
    check(!t.down(modifier) && t.down(kK) && t.up(kK), "Alt or Win terminal chord");
    check(!t.up(modifier), "menu mask keeps real modifier up passed");
    // A reference into the harness, emptied by the next set_bindings, so it must be used before
    // that call.
    const auto& calls = t.injections();
    // Down and up must be in a single call, so that other input cannot come between them and a
    // failure between two calls cannot leave the mask key down.
    const bool balanced = calls.size() == 1 && calls[0].size() == 2 && calls[0][0].vk == vk::menu_mask &&
                          (calls[0][0].flags & kKeyEventKeyUp) == 0 && calls[0][1].vk == vk::menu_mask &&
                          (calls[0][1].flags & kKeyEventKeyUp) != 0;
    check(balanced && !t.hooks().state().mask_release_pending && !t.held_in_foreground(vk::menu_mask),
          "menu mask is balanced in one call");
    t.set_bindings({"Win+K", "Alt+K"});
    // A plain tap completes no chord and must keep its usual menu, so nothing may be injected.
    check(!t.down(modifier) && !t.up(modifier) && t.injections().empty(), "ordinary Alt Win tap has no mask");
  }
}

void partially_accepted_mask(RoutingHarness& t) {
  // Accepted counts per call: {0, 1} refuses the first batch outright, {1, 1} takes the down but
  // not its up, and {2, 1} takes the whole pair, with the 1 applying only if another call follows.
  const std::vector<std::vector<std::uint32_t>> plans{{0, 1}, {1, 1}, {2, 1}};
  for (std::size_t run = 0; run < plans.size(); ++run) {
    t.set_bindings({"Win+K"});
    check(!t.down(vk::left_win) && t.proc_key(kK, msg::key_down), "begin partial mask fixture");
    // Set after the chord and just before the Win up, which is the event that sends the mask.
    t.plan(plans[run]);
    check(!t.up(vk::left_win), "partial mask must pass physical Win up");
    check(!t.hooks().state().mask_release_pending && !t.held_in_foreground(vk::menu_mask),
          "partial mask leaves no injected down");
    // This is the {1, 1} run: the down was already delivered, so the second call must carry the up
    // alone.
    if (run == 1) {
      const auto& calls = t.injections();
      check(calls.size() == 2 && calls[1].size() == 1 && (calls[1][0].flags & kKeyEventKeyUp) != 0,
            "partial retry is up-only");
    }
  }
}

void persistently_failing_mask_release(RoutingHarness& t) {
  t.set_bindings({"Win+K"});
  check(!t.down(vk::left_win) && t.down(kK), "mask persistent failure fixture");
  // The down is accepted and the up refused three times. This needs exactly four calls during the
  // Win up: a fifth would be accepted in full and clear the pending flag, and with fewer a
  // leftover 0 would refuse the retry at shutdown.
  t.plan(std::vector<std::uint32_t>{1, 0, 0, 0});
  check(!t.up(vk::left_win) && t.hooks().state().mask_release_pending,
        "failed mask release tracked without swallowing Win up");
  const std::size_t calls = t.injections().size();
  // The plan is used up by now, so the retry made here is accepted.
  t.hooks().reset_hook_state("shutdown", true);
  const auto& injections = t.injections();
  const bool up_only = injections.size() == calls + 1 && injections.back().size() == 1 &&
                       (injections.back()[0].flags & kKeyEventKeyUp) != 0;
  check(up_only && !t.hooks().state().mask_release_pending && !t.held_in_foreground(vk::menu_mask),
        "shutdown retries only mask up");
}

void nested_own_injection(RoutingHarness& t) {
  t.set_bindings({});
  // Imitates an outer release that is being consumed at the moment our own mask key comes back
  // through the hook. The nested call must not overwrite the flag, which still describes the outer
  // event.
  HookRuntime::set_release_consumed(true);
  const std::uint64_t before = t.pass_count();
  t.hooks().keyboard_hook_proc(0, msg::key_up, KeyEvent{vk::menu_mask, 0, kKeyFlagInjected, 0, kOwnKeyTag, 0});
  const bool preserved = HookRuntime::release_consumed() && t.pass_count() == before;
  // Cleared before the check, because a failing check throws and the static flag would otherwise
  // stay set after the scenario.
  HookRuntime::set_release_consumed(false);
  check(preserved, "nested own injection preserves outer exception route");
}

}  // namespace

// The harness lives on this stack frame, so the real system functions and writer are restored when
// the run ends, by a normal return or an exception. It must not be used at the same time as live
// hooks, which would call into the fakes.
bool run_hotkey_routing_self_test(HookRuntime& hooks, EventLineQueue& output, std::string& reason) {
  RoutingHarness harness(hooks, output);
  return self_test::run_scenarios<RoutingHarness>(harness, {
      downstream_results_stay_theirs,
      incomplete_control_prefix_is_transparent,
      control_chord_is_consumed_as_a_pair,
      wheel_stress,
      pure_control_shift_chord,
      pure_alt_shift_chord,
      longer_chord_wins,
      system_key_cancels_standalone_alt,
      standalone_alt,
      onboarding_practice,
      capture_without_practice,
      ime_input,
      alt_with_the_mouse,
      pending_alt_across_boundaries,
      alt_enter_stress,
      configuration_change_while_alt_is_down,
      altgr_typing,
      keyboard_capture,
      boundary_inside_consumed_chord,
      lost_up_across_desktop_switch,
      modifier_with_mouse_button,
      menu_mask_after_alt_and_win_chords,
      partially_accepted_mask,
      persistently_failing_mask_release,
      nested_own_injection,
  }, reason);
}

}  // namespace travik
