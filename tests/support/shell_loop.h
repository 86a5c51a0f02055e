#pragma once

// Runs a shell's event loop until `done` holds (checked on the main thread)
// or the time is up; true when `done` held. The check is posted from another
// thread, so the loop stays free for the window system's own events in
// between. Checks may still be queued when this returns and run in a later
// loop: they hold their own share of the state, never a reference into this
// frame.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "shell/shell.h"

namespace velmora::test_support {

inline bool run_shell_until(shell::Shell& shell, const std::function<bool()>& done,
                            std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  struct State {
    std::function<bool()> done;
    std::atomic<bool> finished{false};
    std::atomic<bool> stop{false};
  };
  auto state = std::make_shared<State>();
  state->done = done;
  shell::Shell* target = &shell;
  std::thread ticker([state, target, limit] {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!state->stop && std::chrono::steady_clock::now() < deadline) {
      target->post([state, target] {
        if (!state->finished && state->done()) {
          state->finished = true;
          target->exit(0);
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!state->stop) target->exit(1);
  });
  const int code = shell.run();
  state->stop = true;
  ticker.join();
  // Checks still queued belong to this call: they find it finished and do nothing.
  state->finished = true;
  return code == 0;
}

}  // namespace velmora::test_support
