#pragma once

// The orphan sweep and the history clean-up task.
//
// The sweep removes, from the current account's history audio folder only,
// archives no record refers to and temporary files an interrupted write
// left, once they are at least a day old (a younger file may be an archive
// being written). Recovery folders are not swept. It never fails on a file
// it cannot remove: that is logged with the word "pending" and tried again
// by the next sweep.
//
// The task runs the retention and then the sweep 30 seconds after start and
// every 24 hours after that; runs missed while the process slept are made up
// one after the other. A failed run never stops it.

#include <chrono>
#include <cstdint>
#include <functional>

#include "common/result.h"
#include "state/registry.h"

namespace velmora::recordings {

inline constexpr std::chrono::seconds kOrphanAge{86'400};
inline constexpr std::chrono::seconds kCleanupStartDelay{30};
inline constexpr std::chrono::seconds kCleanupPeriod{86'400};

// `now` is the wall clock the files' ages are measured by (a seam for tests).
Result<std::uint32_t> cleanup_orphan_audio(
    const state::App& app,
    const std::function<std::filesystem::file_time_type()>& now = [] { return std::filesystem::file_time_type::clock::now(); });

// When the task's timer fires; tests hand in a clock of their own and fire
// what is due.
struct CleanupTimer {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::time_point due, std::function<void()> fire)> at;
};

// Starts the task on `timer`; without one, on Asio timers of the app's runtime.
void run_history_cleanup_task(const state::App& app, CleanupTimer timer = {});

}  // namespace velmora::recordings
