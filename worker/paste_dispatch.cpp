/*
 * Sends a paste chord to one window as tagged keyboard input. dispatch_paste_to_target checks the
 * target first, then gives send_paste_chord the set of system calls built by system_key_injection,
 * whose send_input turns strokes into records through key_inputs. The report that comes back is
 * written into the transaction's outcome, and its counts form the return value.
 */
#include "worker/paste_dispatch.h"

#include <vector>

#include "worker/win32_support.h"

namespace mirelle {

std::vector<INPUT> key_inputs(std::span<const KeyStroke> strokes) {
  std::vector<INPUT> inputs(strokes.size());
  for (std::size_t i = 0; i < strokes.size(); ++i) {
    inputs[i].type = INPUT_KEYBOARD;
    inputs[i].ki.wVk = strokes[i].virtual_key;
    inputs[i].ki.wScan = 0;
    inputs[i].ki.dwFlags = strokes[i].key_up ? KEYEVENTF_KEYUP : 0;
    inputs[i].ki.time = 0;
    inputs[i].ki.dwExtraInfo = kPasteChordTag;  // travik's hook lets these pass
  }
  return inputs;
}

KeyInjection system_key_injection() {
  KeyInjection injection;
  injection.send_input = [](std::span<const KeyStroke> strokes) -> std::uint32_t {
    std::vector<INPUT> inputs = key_inputs(strokes);
    // SendInput returns how many records it inserted, which can be fewer than were passed, so the
    // count goes back unchanged.
    return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  };
  injection.wait_ms = wait_pumping_ms;
  injection.last_error = [] { return static_cast<std::uint32_t>(GetLastError()); };
  // Zeroing the thread's error code keeps an older failure from being read as that of the next
  // call.
  injection.clear_last_error = [] { SetLastError(0); };
  injection.retry_pause = [] { Sleep(1); };
  return injection;
}

PasteShortcut paste_shortcut_for_process(DWORD process_id) {
  const std::wstring path = process_image_path(process_id);
  if (path.empty()) return PasteShortcut::ctrl_v;
  return paste_shortcut_for_image(as_u16(path));
}

std::uint32_t dispatch_paste_to_target(HWND target_window, DWORD target_pid,
                                       ClipboardTransaction& transaction, PasteShortcut shortcut) {
  // Windows reuses window handles, so the process id must match as well as the foreground window.
  // For a handle that is no longer valid the call leaves this at 0.
  DWORD current_pid = 0;
  GetWindowThreadProcessId(target_window, &current_pid);
  if (GetForegroundWindow() != target_window || current_pid != target_pid) {
    transaction.outcome().target_changed = true;
    return 0;
  }
  const PasteChordReport report = send_paste_chord(system_key_injection(), shortcut);
  apply_chord_report(transaction.outcome(), report);
  return report.key_down_sent + report.key_up_sent;
}

}  // namespace mirelle
