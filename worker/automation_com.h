#pragma once

// The real UI Automation backend of the Automation interface: the
// CUIAutomation COM object in a multithreaded apartment (or, when a test
// scene names it, the window-message backend of
// worker/window_message_automation.h). mingw-w64 has no
// UI Automation client headers, so automation_com.cpp declares the few COM
// interfaces it calls (IUIAutomation, IUIAutomationElement, the tree walker,
// the Text and Value patterns, text ranges) from their documented layout.
//
// Covered: the focused element, the control-view parent walk, the element
// properties IsEnabled, IsPassword, ProcessId, IsKeyboardFocusable,
// ControlType, NativeWindowHandle and RuntimeId, the Text pattern (document
// range text, the IsReadOnly attribute, the selection located through a
// clone moved to its start), the Value pattern (value, IsReadOnly), the
// ValueIsReadOnly property without defaults, the LegacyIAccessible pattern's
// role and state, Name, IsOffscreen, SetFocus, ElementFromHandle,
// CompareElements, and FindAll over descendants on a ControlType condition.

#include <memory>

#include "worker/automation.h"
#include "worker/input_reader.h"

namespace mirelle {

// One reading process's hold on UI Automation: COM initialised by it (and
// uninitialised on close only then) and the automation object, if any.
class AutomationSession {
 public:
  AutomationSession();   // open_automation_session
  ~AutomationSession();  // close_automation_session
  AutomationSession(const AutomationSession&) = delete;
  AutomationSession& operator=(const AutomationSession&) = delete;

  bool automation_available() const { return automation_ != nullptr; }
  Automation* automation() { return automation_.get(); }
  void close();

 private:
  bool com_initialized_ = false;
  std::unique_ptr<Automation> automation_;
};

// The Win32 calls the reader needs besides UI Automation.
ReaderPlatform system_reader_platform();

// Whether the CUIAutomation class is registered at all (read once per
// process). Without it every reading ends in "no usable input", so a caller
// may skip starting a snapshot worker process just to learn that; Windows
// always has it, Wine 8 does not.
bool automation_class_registered();

// Whether a reading can find anything at all: the class is registered, or a
// test scene chose the window-message backend (which the session then uses
// in its place).
bool automation_readings_possible();

}  // namespace mirelle
