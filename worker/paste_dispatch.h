#pragma once

// The system side of the paste chord: SendInput with the worker's tag, the
// chord choice by the target's executable, and the default dispatcher of a
// normal run, which refuses to send when the target lost the foreground.

#include <windows.h>

#include <cstdint>
#include <span>
#include <vector>

#include "worker/clipboard_transaction.h"
#include "worker/paste_chord.h"

namespace mirelle {

// The keyboard INPUT records SendInput gets for the strokes, each tagged.
std::vector<INPUT> key_inputs(std::span<const KeyStroke> strokes);

// SendInput (40-byte INPUTs tagged 0x564D5054), a pumping hold, GetLastError
// and Sleep(1) between key-up retries.
KeyInjection system_key_injection();

// Ctrl+V when the process's path cannot be read.
PasteShortcut paste_shortcut_for_process(DWORD process_id);

// Sends the chord to the target only while it is still the foreground window
// of the same process; otherwise sets targetChanged and sends nothing.
// Returns key-downs plus first-call key-ups.
std::uint32_t dispatch_paste_to_target(HWND target_window, DWORD target_pid,
                                       ClipboardTransaction& transaction, PasteShortcut shortcut);

}  // namespace mirelle
