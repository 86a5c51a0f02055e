#pragma once

// What the benchmarks on the Qt backend share: a display (without one, the
// program starts itself again under xvfb-run), the web engine's switches for
// a display without GPU, and work run beside the shell's loop.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "shell/shell.h"

namespace velmora::bench {

// Returns only with a display; without one the program runs again under
// xvfb-run, or ends with code 1 when that cannot start.
inline void ensure_display(char** argv, const char* program) {
  if (std::getenv("DISPLAY") == nullptr) {
    std::string self = argv[0];
    execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", self.c_str(), nullptr);
    std::perror((std::string(program) + ": xvfb-run").c_str());
    std::exit(1);
  }
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
  setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
}

// Runs `work` on a thread of its own while the shell's loop runs, then ends the loop.
inline void beside_the_loop(shell::Shell& shell, const std::function<void()>& work) {
  std::thread worker([&] {
    work();
    shell.exit(0);
  });
  shell.run();
  worker.join();
}

}  // namespace velmora::bench
