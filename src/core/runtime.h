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
//   dropped. After stop(), spawning does nothing.
// - io() is for code that wants Asio's timers or coroutines on the same
//   threads; Asio's headers stay out of this one.

#include <cstddef>
#include <functional>
#include <memory>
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
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::lib
