#pragma once

// The built-in hook self-tests. They drive the production hook procedures
// and state directly (no hooks installed, no message loop), replace what
// they must for the run (next-hook call, key state, injection, standard
// output) and put it back before they return, also on failure.
//
// The suites return true when passed; otherwise `reason` is the text of the
// first failed check and no later scenario runs.

#include <cstdint>
#include <functional>
#include <string>

#include "travik/command_dispatch.h"
#include "travik/event_line_queue.h"
#include "travik/hook_runtime.h"

namespace travik {

bool run_hotkey_routing_self_test(HookRuntime& hooks, EventLineQueue& output, std::string& reason);
bool run_mouse_hotkeys_self_test(HookRuntime& hooks, CommandDispatcher& dispatcher, EventLineQueue& output,
                                 std::string& reason);

// The process exit code: 0 passed, 10 the guard did not contain an
// exception, 11 it ran a re-entrant call, 12 hook calls disagreed or took
// over 100 ms while the binding list was being replaced.
int run_hook_boundary_self_test(HookRuntime& hooks);

// The correction-tracking suite's first form fails, naming why.
bool run_correction_tracking_self_test(std::string& reason);
// The isolated snapshot worker: round trip, block validation, time-out and
// crash boundaries. Win32 (it starts worker processes): travik.exe only.
bool run_correction_snapshot_isolation_self_test(std::string& reason);

}  // namespace travik
