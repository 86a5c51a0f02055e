// bridge_front.exe CLASS: makes the top-level window of that class (such as
// "Notepad") Wine's foreground window, where scripts/run's display has no
// window manager to tell Wine which of its windows the user turned to: Wine
// follows the X keyboard focus only when a window manager hands it over, and
// a dictation's text goes to Wine's foreground window. Exits 1 when no such
// window takes the foreground within a minute.
#include "front_window.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  return bring_window_to_front(argv[1]) != nullptr ? 0 : 1;
}
