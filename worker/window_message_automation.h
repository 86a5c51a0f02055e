#pragma once

// A backend of the Automation interface over plain Win32 window messages, for
// the test scenes: Wine has no UI Automation, so without it the focus probes,
// the insertion evidence and correction tracking never read a real field.
//
// It knows the classic edit controls (Edit and the RichEdit classes) and
// little else: the focused window and its caret window from
// GetGUIThreadInfo, the class, the text through WM_GETTEXTLENGTH and
// WM_GETTEXT (each sent with SendMessageTimeoutW, 100 ms, abort if hung), the
// ES_READONLY and ES_PASSWORD styles. It offers the Value pattern and no Text
// pattern, so the reader finds the selection with EM_GETSEL by its own
// edit-control rule. What a window's messages cannot tell (legacy
// accessibility, names, the type of an unknown class) it answers as
// unknown, never with a likely value; a window that is destroyed while it is
// read answers unknown as well.
//
// Never the product's own choice: AutomationSession takes it only when the
// test scene's environment names it (window_message_automation_chosen).

#include <memory>

#include "worker/automation.h"

namespace mirelle {

std::unique_ptr<Automation> make_window_message_automation();

// True when VELMORA_TEST_AUTOMATION_PROVIDER is "window-messages" (read once
// per process). Only the test scenes set it; the snapshot workers inherit it
// from the helper that starts them.
bool window_message_automation_chosen();

// "window-messages" or "ui-automation", for the helpers' start-up log line.
const char* automation_provider_name();

}  // namespace mirelle
