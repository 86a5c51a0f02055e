#pragma once

// Wine's one clipboard, which every test program of a run shares.

#include <windows.h>

namespace travik::testing {

// Empties it; another process may hold it for a moment, so opening it is tried for up to 1 s.
inline bool empty_the_clipboard() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (OpenClipboard(nullptr)) {
      EmptyClipboard();
      CloseClipboard();
      return true;
    }
    Sleep(20);
  }
  return false;
}

}  // namespace travik::testing
