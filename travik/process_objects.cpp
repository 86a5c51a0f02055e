/*
 * Builds the long-lived objects of the process and connects them to the desktop. The parts come
 * first, then the output queue, the hooks, the probe queue and the dispatcher; hook events and the
 * dispatcher's lines both pass through the one output queue, while diagnostics go to standard
 * error. The typing probe is added last, because it refers to a slot inside the hooks.
 */
#include "travik/process_objects.h"

#include <windows.h>

#include "travik/correction_system.h"
#include "travik/focus_system.h"
#include "travik/input_target_probe.h"
#include "travik/key_codes.h"
#include "travik/paste_command.h"
#include "travik/paste_recovery.h"
#include "travik/std_streams.h"
#include "travik/typing_probe.h"
#include "travik/win32_hooks.h"

namespace travik {
namespace {

ProbeWindows system_probe_windows() {
  return ProbeWindows{[](std::uint64_t window) { return IsWindow(reinterpret_cast<HWND>(window)) != FALSE; },
                      [] { return reinterpret_cast<std::uint64_t>(GetForegroundWindow()); }};
}

HelperParts program_parts() {
  HelperParts parts = unavailable_helper_parts();
  parts.correction = std::make_shared<CorrectionEngine>(system_correction_engine());
  // Shares the correction engine created just above, since the recovery texts are taken from it;
  // the order of these two lines matters.
  parts.paste_recovery = make_clipboard_paste_recovery(parts.correction);
  parts.input_target_probe = make_input_target_probe(open_com_automation, system_probe_windows());
  parts.paste = make_paste_command(system_paste_system());
  parts.focus = make_focus_monitor(system_focus_monitor());
  return parts;
}

TypingProbeSystem system_typing_probe() {
  TypingProbeSystem system;
  system.open_automation = open_com_automation;
  system.windows = system_probe_windows();
  system.write_status = write_stderr_line;
  system.post_typing_activity = [](std::uint32_t main_thread_id, std::uint64_t window) {
    PostThreadMessageW(main_thread_id, thread_msg::typing_activity, static_cast<WPARAM>(window),
                       static_cast<LPARAM>(GetTickCount64()));
  };
  return system;
}

}  // namespace

// Members are initialised in the order of their declaration, so each may use those declared before
// it; reordering the fields would break this.
ProcessObjects::ProcessObjects()
    : parts(program_parts()),
      queue(write_stdout_line),
      hooks(real_hook_system(), [this](std::string_view line) { queue.emit_line(line); }),
      probes(parts.input_target_probe, [] { return static_cast<std::uint64_t>(GetTickCount64()); }),
      dispatcher(hooks, probes, parts, [this](std::string_view line) { queue.emit_line(line); },
                 write_stderr_line) {
  // Needs the hook's typing-candidate slot; only the main loop starts it.
  parts.typing_probe = make_typing_probe(hooks.typing_candidate, system_typing_probe());
}

ProcessObjects& process_objects() {
  // A local static is initialised once even if several threads make the first call together.
  static ProcessObjects* objects = new ProcessObjects();
  return *objects;
}

}  // namespace travik
