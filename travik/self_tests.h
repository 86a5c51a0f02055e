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
#include <string_view>

#include "travik/command_dispatch.h"
#include "travik/edit_comparison.h"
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

// The correction-tracking text engine, requests, reports and the latest
// request slot, from literal readings on explicit times (no window, no
// clipboard); two scenarios start one thread each.
bool run_correction_tracking_self_test(std::string& reason);

// Checks that exist for that suite.
// The field shows the old clipboard pasted exactly over the selection the
// paste replaced.
bool shows_old_clipboard_over_selection(std::u16string_view before, std::int32_t selection_start,
                                        std::int32_t selection_length, std::u16string_view after,
                                        std::u16string_view old_clipboard, std::u16string_view new_text);
// The field window to read around an insertion: from up to 256 units before
// it to 4608 units past its end, at least 1000 units; without a position,
// from the fallback start with no insertion offset (-1).
struct SnapshotWindow {
  std::int32_t start = 0;
  std::uint64_t length = 0;
  std::int32_t insertion_offset = -1;
};
SnapshotWindow compute_snapshot_window(std::int32_t fallback_start, std::int32_t insertion_position,
                                       std::int32_t inserted_length);
// The last reading of an observation: its pending edit when the reading is
// valid, else the invalid evaluation.
EditEvaluation evaluate_terminal_edit(EditTracker& tracker, std::u16string_view current, std::uint64_t now);
// The isolated snapshot worker: round trip, block validation, time-out and
// crash boundaries. Win32 (it starts worker processes): travik.exe only.
bool run_correction_snapshot_isolation_self_test(std::string& reason);

}  // namespace travik
