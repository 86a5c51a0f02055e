// The paste chord under scripted SendInput and hold waits: no key is ever
// injected. The send fakes look at the INPUT records the real SendInput would
// get (key_inputs), so the tag and the flags are the ones the worker sends.

#include <array>
#include <vector>

#include "worker/event_writer.h"
#include "worker/flow_suites.h"
#include "worker/paste_chord.h"
#include "worker/paste_dispatch.h"
#include "worker/win32_support.h"

namespace mirelle::flow {
namespace {

// Raised by an interrupting hold; none of the failure texts is of this type.
struct HoldInterrupted {};

// How much of one send call the fake claims was injected. One means the first event only, the
// partial insertion that leaves some keys changed and others not.
enum class Accept { all, none, one };

// The result never exceeds the number given: one with an empty list yields 0, so callers can index
// the inputs up to it.
std::uint32_t accepted_count(Accept accept, std::size_t given) {
  switch (accept) {
    case Accept::all: return static_cast<std::uint32_t>(given);
    case Accept::none: return 0;
    case Accept::one: return given > 0 ? 1 : 0;
  }
  return 0;
}

// Errors go through the thread's real last-error value, so a fake that calls SetLastError is seen
// by the chord code just as a failing SendInput would be. The empty retry pause lets the cases
// that exhaust the retries finish at once.
KeyInjection scripted_injection(SendKeys send, WaitMs wait) {
  KeyInjection injection;
  injection.send_input = std::move(send);
  injection.wait_ms = std::move(wait);
  injection.last_error = [] { return static_cast<std::uint32_t>(GetLastError()); };
  injection.clear_last_error = [] { SetLastError(0); };
  injection.retry_pause = [] {};
  return injection;
}

bool is_key_up(const INPUT& input) { return (input.ki.dwFlags & KEYEVENTF_KEYUP) != 0; }

// One scripted run: what the fake accepts on each successive send call.
struct FaultCase {
  std::array<Accept, 3> accepts;  // first call, second call, every later call
};

// The position in this table is the case number that the switch in run_fault_case checks, so rows
// and case labels must be moved together.
constexpr std::array<FaultCase, 6> kFaultCases = {{
    {{Accept::all, Accept::all, Accept::all}},
    {{Accept::none, Accept::all, Accept::all}},
    {{Accept::one, Accept::all, Accept::all}},
    {{Accept::all, Accept::one, Accept::all}},
    {{Accept::all, Accept::none, Accept::none}},
    {{Accept::all, Accept::none, Accept::all}},
}};

// Runs one table row against a small model of the keyboard. The flags ctrl_down and v_down follow
// only the events the fake accepted, so they show which keys a real system would still hold down
// when the chord returns.
void run_fault_case(std::size_t index) {
  const FaultCase& script = kFaultCases[index];
  std::uint32_t sends = 0;
  std::uint32_t waits = 0;
  bool ctrl_down = false;
  bool v_down = false;
  std::vector<INPUT> received;

  auto send = [&](std::span<const KeyStroke> strokes) -> std::uint32_t {
    // The third and all later calls share the last entry. That is how row 4 refuses every retry,
    // however many there are.
    const Accept accept = script.accepts[sends < 2 ? sends : 2];
    ++sends;
    const std::vector<INPUT> inputs = key_inputs(strokes);
    const std::uint32_t accepted = accepted_count(accept, inputs.size());
    // Only the accepted prefix reaches the model, in the way SendInput inserts events from the
    // front of its array.
    for (std::uint32_t i = 0; i < accepted; ++i) {
      const INPUT& input = inputs[i];
      expect(input.ki.dwExtraInfo == kPasteChordTag, "paste marker lost");
      expect(input.ki.wVk == kVkControl || input.ki.wVk == kVkV, "unrelated modifier changed");
      (input.ki.wVk == kVkControl ? ctrl_down : v_down) = !is_key_up(input);
      received.push_back(input);
    }
    // Set only on a short send. Row 4 later expects this same code in the report's send_error.
    if (accepted < inputs.size()) SetLastError(ERROR_ACCESS_DENIED);
    return accepted;
  };
  auto wait = [&](std::uint32_t milliseconds) {
    ++waits;
    // The hold is legal only while both keys are down, so a wait after a partial key-down fails
    // here.
    expect(milliseconds == kHoldMs && ctrl_down && v_down, "paste key hold contract");
  };
  // The lambdas capture by reference, so copies of them stored in the injection still update the
  // counters and key flags of this function.
  const PasteChordReport report = send_paste_chord(scripted_injection(send, wait), PasteShortcut::ctrl_v);
  // A complete Ctrl+V counts 4 here: two downs and two ups. Key-ups sent by the cleanup must stay
  // out of this sum. In row 3 the fake accepts 2 downs, 1 up and 1 cleanup up, four events in all,
  // yet n must not be 4.
  const std::uint32_t n = report.key_down_sent + report.key_up_sent;
  const bool released = !ctrl_down && !v_down;

  switch (index) {
    case 0:
      expect(released && n == 4 && waits == 1 && sends == 2, "normal paste key sequence");
      break;
    case 1:
      // With nothing accepted no key is down, so there is nothing to release and a second send
      // would be wrong.
      expect(sends == 1 && waits == 0 && n == 0 && report.unreleased_paste_keys == 0, "zero dispatch retried");
      break;
    case 2:
      // Only Ctrl went down, so the cleanup must send exactly one Ctrl key-up, and no key-up for a
      // V that was never pressed.
      expect(waits == 0 && released && received.size() == 2 && received[0].ki.wVk == kVkControl &&
                 !is_key_up(received[0]) && received[1].ki.wVk == kVkControl && is_key_up(received[1]) &&
                 n != 4 && report.unreleased_paste_keys == 0,
             "partial down cleanup");
      break;
    case 3:
      expect(released && n != 4 && report.key_up_cleanup_sent == 1 && sends == 3 &&
                 report.unreleased_paste_keys == 0,
             "partial up cleanup");
      break;
    case 4:
      // One key-down call, one key-up call, then the full number of retries. Both keys remain down
      // in the model, and the report has to admit it.
      expect(n != 4 && sends == 2 + kMaxKeyUpRetries && report.send_error == ERROR_ACCESS_DENIED &&
                 report.unreleased_paste_keys == 2 && ctrl_down && v_down,
             "persistent up failure hidden");
      break;
    case 5:
      expect(released && n != 4 && report.key_up_cleanup_sent == 2 && sends == 3 &&
                 report.unreleased_paste_keys == 0,
             "failed key-up cleanup");
      break;
  }
  // Holds for every row: a second V press would paste the text twice, so no recovery path may send
  // the key-downs again.
  std::size_t v_presses = 0;
  for (const INPUT& input : received) v_presses += input.ki.wVk == kVkV && input.ki.dwFlags == 0;
  expect(v_presses <= 1, "duplicate paste key-down");
}

// The hold throws: the key-ups must still go out before the throw leaves.
// Returns the number of key-up events sent.
std::uint32_t key_ups_around_interrupted_hold(PasteShortcut shortcut) {
  std::uint32_t key_ups = 0;
  auto send = [&](std::span<const KeyStroke> strokes) -> std::uint32_t {
    const std::vector<INPUT> inputs = key_inputs(strokes);
    // Judges a whole batch by its first event, which relies on downs and ups never sharing one
    // send call.
    if (!inputs.empty() && is_key_up(inputs[0])) key_ups += static_cast<std::uint32_t>(inputs.size());
    return static_cast<std::uint32_t>(inputs.size());
  };
  auto wait = [](std::uint32_t) { throw HoldInterrupted{}; };
  try {
    send_paste_chord(scripted_injection(send, wait), shortcut);
  } catch (const HoldInterrupted&) {
    // Whatever was counted by now was sent before the exception got out, which is the order under
    // test.
    return key_ups;
  }
  return 0;  // the exception did not leave: as bad as keys left down
}

// Accepts d of the three key-downs, then u events of the first key-up call; later calls accept
// all, or nothing when persistent. It needs u <= d, since only keys that went down are offered for
// release. With d = 2 and u = 1, Ctrl and Shift go down and Shift comes up; if persistent, Ctrl
// stays down and one key is reported unreleased.
void run_matrix_case(std::uint32_t d, std::uint32_t u, bool persistent) {
  constexpr std::array<std::uint16_t, 3> kOrder = {kVkControl, kVkShift, kVkV};
  // Indexed by virtual key code.
  std::array<bool, 256> down{};
  std::uint32_t sends = 0;
  std::uint32_t waits = 0;
  std::uint32_t v_presses = 0;
  std::uint32_t key_ups_seen = 0;

  auto send = [&](std::span<const KeyStroke> strokes) -> std::uint32_t {
    const std::uint32_t call = sends++;
    const std::vector<INPUT> inputs = key_inputs(strokes);
    std::uint32_t accept = call == 0 ? d : call == 1 ? u : persistent ? 0 : static_cast<std::uint32_t>(inputs.size());
    expect(inputs.size() >= accept, "invalid accepted prefix in fixture");
    for (std::uint32_t i = 0; i < accept; ++i) {
      const INPUT& input = inputs[i];
      expect(input.ki.dwExtraInfo == kPasteChordTag, "terminal paste marker lost");
      if (call == 0) {
        expect(input.ki.wVk == kOrder[i] && input.ki.dwFlags == 0, "terminal key-down order");
        down[input.ki.wVk] = true;
        v_presses += input.ki.wVk == kVkV;
        continue;
      }
      // Counts key-ups across calls, so a retry must continue where the partial release stopped.
      // For d = 3 the order is V, Shift, Ctrl. The test j < d comes first because d - 1 - j would
      // wrap around for a surplus key-up.
      const std::uint32_t j = key_ups_seen++;
      expect(j < d && input.ki.wVk == kOrder[d - 1 - j] && input.ki.dwFlags == KEYEVENTF_KEYUP &&
                 down[input.ki.wVk],
             "terminal key-up ownership or order");
      down[input.ki.wVk] = false;
    }
    if (accept < inputs.size()) SetLastError(ERROR_ACCESS_DENIED);
    return accept;
  };
  auto wait = [&](std::uint32_t milliseconds) {
    ++waits;
    expect(milliseconds == kHoldMs && down[kVkControl] && down[kVkShift] && down[kVkV], "terminal chord hold");
  };
  const PasteChordReport report = send_paste_chord(scripted_injection(send, wait), PasteShortcut::ctrl_shift_v);

  const std::uint32_t expected_unreleased = persistent ? d - u : 0;
  // V is the last key down, so the V press and the hold both happen only when all three downs were
  // accepted.
  const std::uint32_t full = d == 3 ? 1 : 0;
  expect(report.expected_key_events == 6 && report.paste_shortcut == PasteShortcut::ctrl_shift_v &&
             report.unreleased_paste_keys == expected_unreleased && waits == full && v_presses == full,
         "terminal partial-send contract");
  // With d = 3 and u = 2 a later call may release the last key, but the chord must still not count
  // as complete.
  expect((report.key_down_sent + report.key_up_sent == 6) == (d == 3 && u == 3),
         "partial terminal chord accepted as complete");
  if (expected_unreleased == 0) {
    expect(!down[kVkControl] && !down[kVkShift] && !down[kVkV], "terminal modifier left down");
  }
}

}  // namespace

// Six table rows and the interrupted hold make the seven cases in the message.
void run_key_release_fault_suite() {
  for (std::size_t index = 0; index < kFaultCases.size(); ++index) run_fault_case(index);
  expect(key_ups_around_interrupted_hold(PasteShortcut::ctrl_v) > 0, "wait interruption left keys down");
  write_standard_output("PASS 7 key dispatch/release fault cases (no real keyboard injection)\n");
}

void run_paste_policy_suite() {
  struct PolicyCase {
    const char16_t* path;
    PasteShortcut expected;
  };
  // The names near the match show that the whole file name counts, after either kind of slash and
  // in any letter case. A suffix match would accept not-wezterm-gui.exe, and a prefix match the
  // .backup file.
  static constexpr PolicyCase kCases[] = {
      {u"C:\\tools\\wezterm-gui.exe", PasteShortcut::ctrl_shift_v},
      {u"D:/portable/WEZTERM-GUI.EXE", PasteShortcut::ctrl_shift_v},
      {u"wezterm.exe", PasteShortcut::ctrl_shift_v},
      {u"C:\\tools\\not-wezterm-gui.exe", PasteShortcut::ctrl_v},
      {u"C:\\tools\\wezterm-gui.exe.backup", PasteShortcut::ctrl_v},
      {u"WindowsTerminal.exe", PasteShortcut::ctrl_v},
      {u"Code.exe", PasteShortcut::ctrl_v},
      {u"WezTerm - Pi Agent", PasteShortcut::ctrl_v},
      {u"", PasteShortcut::ctrl_v},
  };
  for (const PolicyCase& policy : kCases) {
    expect(paste_shortcut_for_image(policy.path) == policy.expected, "target paste shortcut classification");
  }
  expect(paste_shortcut_for_process(GetCurrentProcessId()) == PasteShortcut::ctrl_v &&
             paste_shortcut_for_process(0) == PasteShortcut::ctrl_v,
         "unknown process paste fallback");
  write_standard_output("PASS executable-based paste policy and unknown-process fallback\n");
}

// There are 1 + 2 + 3 + 4 = 10 pairs with u <= d, each run with and without persistent refusal, so
// 20 runs.
void run_terminal_chord_matrix() {
  for (std::uint32_t d = 0; d <= 3; ++d) {
    for (std::uint32_t u = 0; u <= d; ++u) {
      run_matrix_case(d, u, false);
      run_matrix_case(d, u, true);
    }
  }
  expect(key_ups_around_interrupted_hold(PasteShortcut::ctrl_shift_v) == 3, "terminal wait exception left keys down");
  write_standard_output(
      "PASS Ctrl+Shift+V partial-send/release matrix and wait exception (no real keyboard injection)\n");
}

}  // namespace mirelle::flow
