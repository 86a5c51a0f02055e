#pragma once

// The Win32 side of the hooks: the real system functions behind HookSystem,
// the hook procedures the system calls, and their installation. The
// procedures only convert the system's structs and hand them to the runtime.

#include <windows.h>

#include "travik/hook_runtime.h"

namespace travik {

HookSystem real_hook_system();

// Installs on the calling thread (which must run the message loop). The
// runtime must outlive the hooks.
HHOOK install_keyboard_hook(HookRuntime& runtime);
HHOOK install_mouse_hook(HookRuntime& runtime);
void remove_hook(HHOOK& hook);

// The procedures install_*_hook installs, and the runtime they serve (set
// by the installers; the benchmark sets it to time the procedures itself).
void attach_hook_runtime(HookRuntime& runtime);
LRESULT CALLBACK keyboard_hook_procedure(int code, WPARAM wparam, LPARAM lparam);
LRESULT CALLBACK mouse_hook_procedure(int code, WPARAM wparam, LPARAM lparam);

}  // namespace travik
