#pragma once

// The typing probe: every 250 ms it takes the window the keyboard hook last
// saw typing in, asks UI Automation whether its focused element is a
// writable, enabled, non-password field, writes its status line to standard
// error and, for an eligible field still in front, tells the main thread
// (which decides on the "typing_activity" line). Off the hook and the main
// thread, under the same budget as the capability probe but with its own
// busy flag, so neither probe waits for the other.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "travik/budgeted_probe.h"
#include "travik/helper_parts.h"
#include "travik/input_target_probe.h"

namespace travik {

bool probe_typing_eligibility(mirelle::Automation* automation, const ProbeWindows& windows, std::uint64_t window);

struct TypingProbeSystem {
  AutomationOpener open_automation;
  ProbeWindows windows;
  std::function<void(std::string_view line)> write_status;  // standard error
  // Posts the typing-activity thread message (window, tick of posting).
  std::function<void(std::uint32_t main_thread_id, std::uint64_t window)> post_typing_activity;
};

// One cycle of the loop, after its sleep. busy is the typing probe's own flag.
void run_typing_probe_cycle(std::atomic<std::uint64_t>& candidate_slot, const TypingProbeSystem& system,
                            const std::shared_ptr<std::atomic<bool>>& busy, std::uint32_t main_thread_id,
                            const DetachedStarter& start = start_detached_thread);

// The typing probe thread over the hook's typing-candidate slot, which must
// outlive the process (the thread is detached and never ends).
std::shared_ptr<TypingProbe> make_typing_probe(std::atomic<std::uint64_t>& candidate_slot, TypingProbeSystem system);

}  // namespace travik
