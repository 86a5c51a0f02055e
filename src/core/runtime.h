#pragma once

// The asynchronous task runtime: worker threads that run tasks (asynchronous
// commands, the exit task, background tasks, Asio's timers), a separate
// blocking pool for file, database, audio and clipboard-worker work, so that
// a slow disk never starves the tasks, and network lanes for work that waits
// on a remote service, so that a slow service starves neither of them.
//
// Contract:
// - spawn / spawn_blocking / spawn_serial / spawn_network may be called from
//   any thread; a task is never run inside the call. Tasks run concurrently
//   with each other, except that serial work runs one after another, in spawn
//   order, on one thread of its own.
// - Each network lane has threads of its own, a few: at most that many of
//   its pieces of work run at once, the others wait in spawn order behind
//   them. A lane's work therefore waits only behind work of the same lane,
//   never behind capture, insertion, timers, the exit task or another lane.
//   Work spawned on a lane must not wait for other work of the same lane.
// - A task that throws is contained: the exception is logged, the thread
//   goes on.
// - stop() (and the destructor) first halts every pool, so that nothing
//   queued starts, then requests the runtime's stop, which ends the waits that
//   watch current_stop_token() or stop_token() (every request of the HTTP
//   client does), and then waits up to the grace for the threads: true when
//   every thread has ended and been joined. A thread still inside a task then
//   is left running in its pool, which stays alive with it; the caller must
//   not destroy what such a task may touch (the program ends the process
//   instead). After stop(), spawning does nothing.
// - io() is for code that wants Asio's timers or coroutines on the same
//   threads; Asio's headers stay out of this one.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

namespace asio {
class io_context;
class thread_pool;
}  // namespace asio

namespace velmora::core {

// Network work by what it waits for; each lane is bounded on its own, so
// that work of one kind piling up behind a slow service delays no other.
enum class NetworkLane {
  invalid = 0,
  // The dictation's own request to the speech service: its ticket.
  speech,
  // The session restore and what runs it (restore, refresh, the re-check
  // after a refused ticket, the start-up prewarm). They run one after another
  // behind the restore lock anyway.
  session,
  // The other account work: sign-out, the login window, the login sync and
  // the profile task. Never behind a queue of restores.
  account,
  // The other requests a page waits for: usage, target languages, the
  // dictionary, recording uploads, campaigns, feedback, the update check's
  // request; and the correction upload worker's cycles, one at a time.
  services,
  // The update commands, which wait for a check (on `services`) or a download.
  updates,
  // Best effort that nothing waits for: usage events, attribution, the daily
  // heartbeat.
  reporting,
};

struct RuntimeOptions {
  std::size_t worker_threads = 0;  // 0: one per core the process may run on, at least 2, at most 8
  std::size_t blocking_threads = 16;
  std::size_t threads_per_network_lane = 0;  // 0: each lane's own count
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> work);
  // For heavy blocking work with large working buffers (encoding a
  // recording): a thread keeps the memory it freed in its own allocator
  // arena for its next use, and work handed to whichever pool thread is
  // free would leave such a copy behind on every one of them.
  void spawn_serial(std::function<void()> work);
  void spawn_network(NetworkLane lane, std::function<void()> work);
  asio::io_context& io();
  std::size_t worker_threads() const;
  // Asked to stop when stop() begins.
  std::stop_token stop_token() const;
  bool stop(std::chrono::milliseconds grace = std::chrono::seconds(1));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The stop of the runtime whose thread calls this; on any other thread a
// token that never stops, unless the thread took one over (below). A wait on
// a runtime thread that may outlast the runtime's stop bound watches it.
std::stop_token current_stop_token();

// Hands the calling thread's stop token to a thread of the caller's making,
// for this object's life, so that the waits there end with the runtime too.
class ScopedStopToken {
 public:
  explicit ScopedStopToken(std::stop_token token);
  ~ScopedStopToken();
  ScopedStopToken(const ScopedStopToken&) = delete;
  ScopedStopToken& operator=(const ScopedStopToken&) = delete;

 private:
  std::stop_token previous_;
};

}  // namespace velmora::core
