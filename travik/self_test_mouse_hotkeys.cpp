// The mouse-hotkeys self-test: the mouse shortcut step driven directly, so
// events reach no next hook and nothing is injected.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "travik/key_codes.h"
#include "travik/self_test_support.h"
#include "travik/self_tests.h"

namespace travik {
namespace {

// Sends mouse messages straight to handle_mouse_event and checks the returned consumed flag
// together with the exact text written to a captured output. No keyboard step runs, so held
// modifiers and chord flags are written directly into the shared chord state. Bindings are added
// one at a time by the harness or applied as JSON through the command dispatcher. Scenarios share
// one harness and hook runtime, so they call reset before anything else.
constexpr std::uint32_t kX1Data = 0x00010000;
// Both side buttons use the same messages; the high word, 1 or 2, tells them apart.
constexpr std::uint32_t kX2Data = 0x00020000;

using self_test::check;

// Only the output writer is replaced here. The writer lambda captures this, so the harness must
// not move while it is installed.
class MouseHarness {
 public:
  MouseHarness(HookRuntime& hooks, CommandDispatcher& dispatcher, EventLineQueue& output)
      : hooks_(hooks), dispatcher_(dispatcher), output_(output) {
    saved_writer_ = output_.exchange_writer([this](std::string_view line) {
      captured_ += line;
      captured_ += '\n';
    });
  }
  // Gives the writer back before captured_, which the lambda appends to, is destroyed.
  ~MouseHarness() { output_.exchange_writer(std::move(saved_writer_)); }

  void reset() {
    ChordState& chord = hooks_.state().chord;
    // Clears held keys but not button ownership, which has to survive until the button goes up.
    // The fills and resets below remove what a previous scenario may have left.
    clear_chord_state(chord);
    chord.owned_buttons.fill(OwnedButton{});
    chord.consumed_keys.reset();
    chord.capture_keys.reset();
    chord.active_key_modes.fill(BindingMode::none);
    hooks_.capture_mode.store(false);
    hooks_.onboarding.store(false);
    // An empty list and not a null pointer, because add_binding dereferences the current list to
    // copy it.
    hooks_.bindings().store(std::make_shared<const HotkeyBindingList>());
    captured_.clear();
  }

  void add_binding(BindingMode mode, std::string_view text) {
    HotkeyBinding binding;
    check(parse_hotkey_binding(mode, text, binding), "mouse parsing");
    // Published lists are shared and read-only, so the current one is copied, extended and stored
    // again. A reader still holding the old pointer keeps an unchanged list, and earlier bindings
    // are carried over.
    auto list = std::make_shared<HotkeyBindingList>(*hooks_.bindings().load());
    list->push_back(std::move(binding));
    hooks_.bindings().store(std::move(list));
  }

  // Simulates a key physically held, as the keyboard step records it.
  void hold(std::uint32_t code) { hooks_.state().chord.add_held(code); }

  bool event(std::uint32_t message, std::uint32_t data, std::uint32_t time = 100, std::uint32_t flags = 0,
             std::uint64_t extra_info = 0) {
    return hooks_.handle_mouse_event(message, MouseEvent{0, 0, data, flags, time, extra_info, 0});
  }

  std::size_t owned_count() const {
    std::size_t count = 0;
    for (const OwnedButton& owned : hooks_.state().chord.owned_buttons) count += owned.owned ? 1 : 0;
    return count;
  }

  const std::string& output() const { return captured_; }
  void clear_output() { captured_.clear(); }
  HookRuntime& hooks() { return hooks_; }
  CommandDispatcher& dispatcher() { return dispatcher_; }

 private:
  HookRuntime& hooks_;
  CommandDispatcher& dispatcher_;
  EventLineQueue& output_;
  EventLineQueue::LineWriter saved_writer_;
  std::string captured_;
};

// One row of test data: the name used in bindings, the key code it must parse to, and the messages
// and data word that represent the button.
struct BindableButton {
  std::string_view name;
  std::uint32_t id;
  std::uint32_t down;
  std::uint32_t up;
  std::uint32_t data;
};

void each_bindable_button(MouseHarness& t) {
  constexpr BindableButton buttons[] = {
      {"MouseMiddle", vk::middle_button, msg::middle_button_down, msg::middle_button_up, 0},
      {"MouseX1", vk::x_button1, msg::x_button_down, msg::x_button_up, kX1Data},
      {"MouseX2", vk::x_button2, msg::x_button_down, msg::x_button_up, kX2Data},
  };
  for (const BindableButton& b : buttons) {
    t.reset();
    HotkeyBinding binding;
    check(parse_hotkey_binding(BindingMode::dictate, b.name, binding) && binding.key == b.id, "mouse parsing");
    check(key_name_for_code(b.id) == b.name, "mouse capture name round trip");
    t.add_binding(BindingMode::dictate, b.name);
    check(t.event(b.down, b.data), "bound down must be consumed");
    // Same time as the first press, 100, so it is treated as the same press: consumed, with no
    // further output.
    check(t.event(b.down, b.data), "duplicate down must remain consumed");
    check(t.output() == "hotkey_down:dictate\nhotkey:dictate\n", "no duplicate recording activation");
    check(t.event(b.up, b.data), "bound up must be consumed");
    check(t.output() == "hotkey_down:dictate\nhotkey:dictate\nhotkey_up:dictate\n", "paired feedback");
    // The first up ended ownership, so a second one belongs to nobody and is handed on.
    check(!t.event(b.up, b.data), "unmatched up must pass");
    t.clear_output();
    check(t.event(b.down, b.data, 200, kMouseFlagInjected), "driver-injected standard button");
    // A later down, 300 after 200, with no up between them. The earlier press is closed with
    // hotkey_up before a new hotkey_down and activation, so a lost release cannot leave the button
    // unusable.
    check(t.event(b.down, b.data, 300), "lost up must not disable future presses");
    check(t.output() == "hotkey_down:dictate\nhotkey:dictate\nhotkey_up:dictate\nhotkey_down:dictate\nhotkey:dictate\n",
          "lost-up recovery feedback");
    t.event(b.up, b.data, 300);
  }
}

void unsupported_bindings(MouseHarness& t) {
  t.reset();
  // Primary buttons, an unknown third side button, the wheel, Fn, and two mouse buttons in one
  // binding are all refused by the parser.
  for (std::string_view text : {"MouseLeft", "MouseRight", "MouseX3", "WheelUp", "Fn+MouseMiddle", "MouseX1+MouseX2"}) {
    HotkeyBinding binding;
    check(!parse_hotkey_binding(BindingMode::dictate, text, binding), "unsupported mouse/keyboard binding must reject");
  }
  for (std::uint32_t message : {msg::mouse_move, msg::mouse_wheel, msg::left_button_down, msg::right_button_down,
                                msg::middle_button_down, msg::x_button_down}) {
    check(!t.event(message, kX1Data), "unbound mouse must remain transparent");
  }
}

void modifier_plus_button(MouseHarness& t) {
  t.reset();
  t.add_binding(BindingMode::translate, "RightAlt+MouseX1");
  t.hold(vk::right_alt);
  check(t.event(msg::x_button_down, kX1Data), "mouse modifier chord");
  check(t.hooks().state().chord.standalone_cancelled, "mouse cancels standalone modifier candidate");
  // Stands for the modifier going up before the button. The button up is consumed because of
  // ownership and does not need the chord to match any more.
  clear_chord_state(t.hooks().state().chord);
  check(t.event(msg::x_button_up, kX1Data), "mouse released after modifier");
  check(t.output() == "hotkey_down:translate\nhotkey:translate\nhotkey_up:translate\n", "chord feedback");
  t.clear_output();
  check(!t.event(msg::x_button_down, kX1Data), "missing modifier must not match");
  check(t.output().empty(), "unmatched chord cannot record");
}

void two_buttons_at_once(MouseHarness& t) {
  t.reset();
  t.add_binding(BindingMode::dictate, "MouseX1");
  t.add_binding(BindingMode::translate, "MouseX2");
  check(t.event(msg::x_button_down, kX1Data), "first simultaneous button");
  check(t.event(msg::x_button_down, kX2Data), "second simultaneous button");
  check(t.event(msg::x_button_up, kX1Data), "release first simultaneous button");
  // Ownership is kept per button code, so releasing X1 must leave X2 owned and its release still
  // consumed.
  check(t.owned_count() == 1 && t.hooks().state().chord.owned_buttons[vk::x_button2].owned,
        "independent button ownership");
  check(t.event(msg::x_button_up, kX2Data), "release second simultaneous button");
  check(t.owned_count() == 0, "all button feedback released");
}

void configuration_change_while_down(MouseHarness& t) {
  t.reset();
  t.add_binding(BindingMode::dictate, "MouseMiddle");
  check(t.event(msg::middle_button_down, 0), "begin before config update");
  // An empty object removes the binding while the button is down. The up must still be consumed,
  // since the application never saw the down, but there is no longer a shortcut to report on.
  t.dispatcher().apply_shortcuts("{}");
  t.hooks().reset_hook_state("self_test_config", false);
  t.clear_output();
  check(t.event(msg::middle_button_up, 0), "config update retains owned up");
  check(t.output().empty(), "updated config clears obsolete feedback");
  check(!t.event(msg::middle_button_down, 0, 200), "removed binding passes next click");
}

void hidden_mode(MouseHarness& t) {
  t.reset();
  // The text holds four bindings in three modes. The two under ask are dropped, leaving
  // MouseMiddle at index 0 and MouseX2 at index 1.
  t.dispatcher().apply_shortcuts(
      R"({"dictate":["MouseMiddle"],"translate":["MouseX2"],"ask":["Alt+Space","RightAlt+Space"]})");
  const BindingListPtr list = t.hooks().bindings().load();
  check(list->size() == 2, "hidden ask bindings must be ignored");
  check((*list)[0].mode == BindingMode::dictate && (*list)[1].mode == BindingMode::translate,
        "only published modes may be registered");
}

void capture_and_side_buttons(MouseHarness& t) {
  t.reset();
  t.dispatcher().dispatch("capture_on");
  t.clear_output();
  for (std::uint32_t message :
       {msg::left_button_down, msg::left_button_up, msg::right_button_down, msg::right_button_up}) {
    // Left and right clicks must pass during capture, or the user could not operate the window
    // that is doing the capturing.
    check(!t.event(message, 0), "capture must leave primary mouse buttons transparent");
  }
  check(t.owned_count() == 0, "capture cannot own primary mouse buttons");
  check(t.output().empty(), "primary mouse buttons cannot emit shortcut capture");

  t.hold(vk::left_control);
  t.clear_output();
  check(t.event(msg::x_button_down, kX1Data), "capture consumes side button");
  check(t.output() == "shortcut:LeftControl+MouseX1\n", "capture exact mouse chord");
  // The chord just captured becomes a live binding while its button is still down. The release
  // must be consumed yet produce no output, so saving a shortcut does not also trigger it.
  t.dispatcher().apply_shortcuts(R"({"dictate":["LeftControl+MouseX1"]})");
  t.dispatcher().dispatch("capture_off");
  t.hooks().reset_hook_state("self_test_capture", false);
  t.clear_output();
  check(t.event(msg::x_button_up, kX1Data), "capture save/off retains side up ownership");
  check(t.output().empty(), "capture cannot also trigger recording");
}

void onboarding_side_button(MouseHarness& t) {
  t.reset();
  t.add_binding(BindingMode::translate, "MouseX2");
  t.hooks().capture_mode.store(true);
  t.hooks().onboarding.store(true);
  check(t.event(msg::x_button_down, kX2Data), "onboarding mouse capture");
  // The capture line comes first, followed by the practice line for the matching translate
  // binding.
  check(t.output() == "shortcut:MouseX2\ncaptured:translate\n", "onboarding practice feedback");
}

void altgr_button(MouseHarness& t) {
  t.reset();
  t.add_binding(BindingMode::dictate, "MouseMiddle");
  t.hold(vk::left_control);
  t.hold(vk::right_alt);
  // Set by hand because hold only records the keys. MouseMiddle is bound without modifiers, yet
  // the click must pass while AltGr is down.
  t.hooks().state().chord.altgr_active = true;
  check(!t.event(msg::middle_button_down, 0), "AltGr mouse remains transparent");
}

void unbound_click_during_modifier_only(MouseHarness& t) {
  t.reset();
  t.hold(vk::right_alt);
  // Puts the state where a lone Alt press is waiting for its release. The click is passed on and
  // must also mark that tap as cancelled, so the later Alt up activates nothing.
  t.hooks().state().chord.standalone_candidate = true;
  check(!t.event(msg::x_button_down, kX1Data), "unbound click must pass without replay");
  check(t.hooks().state().chord.standalone_cancelled, "unbound click cancels modifier-only activation");
  check(!t.event(msg::x_button_down, kX1Data, 100, 0, kOwnKeyTag), "own injection must not recurse");
}

}  // namespace

// The harness restores the previous writer when it goes out of scope, also if a scenario throws.
bool run_mouse_hotkeys_self_test(HookRuntime& hooks, CommandDispatcher& dispatcher, EventLineQueue& output,
                                 std::string& reason) {
  MouseHarness harness(hooks, dispatcher, output);
  return self_test::run_scenarios<MouseHarness>(harness, {
      each_bindable_button,
      unsupported_bindings,
      modifier_plus_button,
      two_buttons_at_once,
      configuration_change_while_down,
      hidden_mode,
      capture_and_side_buttons,
      onboarding_side_button,
      altgr_button,
      unbound_click_during_modifier_only,
  }, reason);
}

}  // namespace travik
