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
#include <filesystem>
#include <functional>
#include <system_error>

#include "common/result.h"
#include "state/registry.h"

namespace velmora::recordings {

inline constexpr std::chrono::seconds kOrphanAge{86'400};
inline constexpr std::chrono::seconds kCleanupStartDelay{30};
inline constexpr std::chrono::seconds kCleanupPeriod{86'400};

// How the sweep moves on to its folder's next entry: the iterator at its end
// and `error` set when the folder cannot be read further.
using NextEntry = std::function<void(std::filesystem::directory_iterator& entries, std::error_code& error)>;

// `now` is the wall clock the files' ages are measured by, `next_entry` the
// listing's step (seams for tests: a listing that fails part-way).
Result<std::uint32_t> cleanup_orphan_audio(
    const state::App& app,
    const std::function<std::filesystem::file_time_type()>& now = [] { return std::filesystem::file_time_type::clock::now(); },
    const NextEntry& next_entry = [](std::filesystem::directory_iterator& entries, std::error_code& error) {
      entries.increment(error);
    });

// When the task's timer fires; tests hand in a clock of their own and fire
// what is due.
struct CleanupTimer {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::time_point due, std::function<void()> fire)> at;
};

// Starts the task on `timer`; without one, on Asio timers of the app's runtime.
void run_history_cleanup_task(const state::App& app, CleanupTimer timer = {});

}  // namespace velmora::recordings
