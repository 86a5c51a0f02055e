#pragma once

// The asynchronous task runtime: worker threads that run tasks (asynchronous
// commands, the exit task, background tasks) and a separate blocking pool
// for file, database and other blocking work, so that a slow disk never
// starves the tasks.
//
// Contract:
// - spawn / spawn_blocking / spawn_serial may be called from any thread; a
//   task is never run inside the call. Tasks run concurrently with each
//   other, except that serial work runs one after another, in spawn order, on
//   one thread of its own.
// - A task that throws is contained: the exception is logged, the thread
//   goes on.
// - stop() (and the destructor) ends the threads; tasks not yet started are
//   dropped. After stop(), spawning does nothing. It first asks the running
//   work to end (stop_token(): the HTTP client's transfers give up at once),
//   then waits up to the grace: true when every thread has ended and been
//   joined. A thread still inside a task then is left running in its pool,
//   which stays alive with it; the caller must not destroy what such a task
//   may touch (the program ends the process instead).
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

namespace velmora::lib {

struct RuntimeOptions {
  std::size_t worker_threads = 0;  // 0: one per core, at least 2, at most 8
  std::size_t blocking_threads = 16;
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
  asio::io_context& io();
  // Asked to stop when stop() begins.
  std::stop_token stop_token() const;
  bool stop(std::chrono::milliseconds grace = std::chrono::seconds(1));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::lib
