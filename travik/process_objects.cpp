#include "travik/process_objects.h"

#include <windows.h>

#include "travik/paste_recovery.h"
#include "travik/std_streams.h"
#include "travik/win32_hooks.h"

namespace travik {
namespace {

HelperParts program_parts() {
  HelperParts parts = unavailable_helper_parts();
  parts.paste_recovery = make_clipboard_paste_recovery(parts.correction);
  return parts;
}

}  // namespace

ProcessObjects::ProcessObjects()
    : parts(program_parts()),
      queue(write_stdout_line),
      hooks(real_hook_system(), [this](std::string_view line) { queue.emit_line(line); }),
      probes(parts.input_target_probe, [] { return static_cast<std::uint64_t>(GetTickCount64()); }),
      dispatcher(hooks, probes, parts, [this](std::string_view line) { queue.emit_line(line); },
                 write_stderr_line) {}

ProcessObjects& process_objects() {
  static ProcessObjects* objects = new ProcessObjects();
  return *objects;
}

}  // namespace travik
