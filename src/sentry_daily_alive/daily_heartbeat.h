#pragma once

// The daily crash-reporting heartbeat: one "app.daily_alive" transaction per
// Beijing calendar day, the day kept in the store so that restarts do not
// send it again.
//
// Contract:
// - A cycle runs at start and then an hour after the previous one ended,
//   for the life of the process; cycles never overlap and no failure ends
//   the task.
// - The store lock is held only while the day is read and the device id
//   established, and while the day is recorded; never while sending.
// - Sending and its flush block (at most 2 s), so they run on the blocking
//   pool.
// - The crash-reporting client is process-wide here: there is no per-thread
//   binding to capture, so the cycle asks for the current client each time.

#include <chrono>
#include <functional>
#include <string>

#include "state/registry.h"

namespace velmora::sentry_daily_alive {

struct HeartbeatSeams {
  std::function<std::chrono::system_clock::time_point()> now;
  // Sends the transaction for the user id and day and answers whether it was
  // flushed; may throw (the worker failed).
  std::function<bool(const std::string& user_id, const std::string& day)> send;
  // Runs `next` after `delay` without holding a thread.
  std::function<void(std::chrono::seconds delay, std::function<void()> next)> after;
};

// The real clock, crash_reporting::report_daily_alive and an Asio timer.
HeartbeatSeams default_heartbeat_seams(state::App& app);

// "%Y-%m-%d" of the UTC time plus 8 hours.
std::string beijing_day_text(std::chrono::system_clock::time_point now);

// One cycle; `done` runs when it has ended (sent, skipped or failed).
void run_heartbeat_cycle(state::App& app, const HeartbeatSeams& seams, std::function<void()> done);

// Starts the endless hourly cycle and returns at once.
void start_sentry_daily_heartbeat(state::App& app);
void start_sentry_daily_heartbeat(state::App& app, HeartbeatSeams seams);

}  // namespace velmora::sentry_daily_alive
