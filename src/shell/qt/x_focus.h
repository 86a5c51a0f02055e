#pragma once

// The keyboard focus for a shown window on an X display that has no window
// manager (such as scripts/run's own Xvfb).

#include <QWidget>

namespace velmora::shell::qt {

// Qt asks the X server for the focus with the time of the last event the
// program received, and the server ignores a request older than its last
// focus change: once another program (xdotool giving notepad the keyboard)
// had moved the focus after velmora's last event, a second start raised the
// main window and left the keyboard where it was. Where no window manager
// announces itself, the focus goes to the window at the server's current
// time, as Qt asks for it; with one, the manager decides, as on a desktop,
// and nothing is done here. Nothing either for a window that is not mapped
// yet: Qt gives it the focus as it appears.
void focus_now_without_window_manager(QWidget& window);

}  // namespace velmora::shell::qt
