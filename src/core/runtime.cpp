#include "core/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "core/log.h"

namespace velmora::core {
namespace {

thread_local std::stop_token this_thread_stop;

std::function<void()> contained(std::function<void()> task) {
  return [task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& error) {
      log_error("velmora_lib::runtime", std::string("[runtime] task failed: ") + error.what());
    } catch (...) {
      log_error("velmora_lib::runtime", "[runtime] task failed");
    }
  };
}

// An io_context with its own threads.
class Pool {
 public:
  Pool(std::size_t threads, const char* name, std::stop_token stopping) : guard_(asio::make_work_guard(io_)) {
    for (std::size_t index = 0; index < threads; ++index) {
      threads_.emplace_back([this, name, stopping] {
        ::pthread_setname_np(::pthread_self(), name);
        this_thread_stop = stopping;
        io_.run();
        std::lock_guard lock(mutex_);
        ++finished_;
        finished_changed_.notify_all();
      });
    }
  }

  asio::io_context& io() { return io_; }

  // No task starts from here on; those running go on.
  void halt() {
    guard_.reset();
    io_.stop();
  }

  // Returns false when a thread had to be left running.
  bool stop(std::chrono::steady_clock::time_point deadline) {
    halt();
    {
      std::unique_lock lock(mutex_);
      finished_changed_.wait_until(lock, deadline, [this] { return finished_ == threads_.size(); });
    }
    bool all_joined = true;
    for (auto& thread : threads_) {
      if (!thread.joinable()) continue;
      bool finished = false;
      {
        std::lock_guard lock(mutex_);
        finished = finished_ == threads_.size();
      }
      // A task that stops the runtime from its own thread cannot join itself.
      if (finished && thread.get_id() != std::this_thread::get_id()) {
        thread.join();
      } else {
        thread.detach();
        all_joined = false;
      }
    }
    return all_joined;
  }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable finished_changed_;
  std::size_t finished_ = 0;
};

// The cores this process may run on: a process confined to two cores of a
// larger machine (a container, taskset) gets the workers of a two-core one.
std::size_t usable_cores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0) return static_cast<std::size_t>(CPU_COUNT(&cores));
  return std::thread::hardware_concurrency();
}

struct LaneShape {
  NetworkLane lane;
  // The kernel keeps 15 bytes of a thread's name and refuses a longer one.
  const char* thread_name;
  std::size_t threads;
};

// A lane's threads bound how many of its requests are in flight; these
// counts are far above what a user's use of each lane keeps in flight.
constexpr LaneShape kLanes[] = {
    {NetworkLane::speech, "velmora-speech", 4},
    {NetworkLane::session, "velmora-session", 2},
    {NetworkLane::account, "velmora-account", 4},
    {NetworkLane::services, "velmora-service", 4},
    {NetworkLane::updates, "velmora-updates", 2},
    {NetworkLane::reporting, "velmora-report", 4},
};
constexpr std::size_t kLaneCount = sizeof kLanes / sizeof kLanes[0];

std::size_t lane_index(NetworkLane lane) {
  for (std::size_t index = 0; index < kLaneCount; ++index) {
    if (kLanes[index].lane == lane) return index;
  }
  return kLaneCount;
}

// Pools whose thread was still inside a task when their runtime stopped:
// kept, never destroyed, so that such a thread returns into a live pool, and
// kept reachable (they are not lost, only left running).
void keep_left_running(std::unique_ptr<Pool> pool) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::unique_ptr<Pool>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(pool));
}

}  // namespace

struct Runtime::Impl {
  std::stop_source stopping;
  std::size_t workers = 0;
  std::unique_ptr<Pool> tasks;
  std::unique_ptr<Pool> blocking;
  std::unique_ptr<Pool> serial;
  std::unique_ptr<Pool> lanes[kLaneCount];
  std::atomic<bool> stopped{false};
  bool all_joined = true;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>()) {
  std::size_t workers = options.worker_threads;
  if (workers == 0) workers = std::clamp<std::size_t>(usable_cores(), 2, 8);
  impl_->workers = workers;
  const std::stop_token stopping = impl_->stopping.get_token();
  impl_->tasks = std::make_unique<Pool>(workers, "velmora-async", stopping);
  impl_->blocking = std::make_unique<Pool>(std::max<std::size_t>(options.blocking_threads, 1), "velmora-block", stopping);
  impl_->serial = std::make_unique<Pool>(1, "velmora-serial", stopping);
  for (std::size_t index = 0; index < kLaneCount; ++index) {
    const std::size_t threads =
        options.threads_per_network_lane != 0 ? options.threads_per_network_lane : kLanes[index].threads;
    impl_->lanes[index] = std::make_unique<Pool>(threads, kLanes[index].thread_name, stopping);
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(std::function<void()> task) {
  if (impl_->stopped.load()) return;
  asio::post(impl_->tasks->io(), contained(std::move(task)));
}

void Runtime::spawn_blocking(std::function<void()> work) {
  if (impl_->stopped.load()) return;
  asio::post(impl_->blocking->io(), contained(std::move(work)));
}

void Runtime::spawn_serial(std::function<void()> work) {
  if (impl_->stopped.load()) return;
  asio::post(impl_->serial->io(), contained(std::move(work)));
}

void Runtime::spawn_network(NetworkLane lane, std::function<void()> work) {
  if (impl_->stopped.load()) return;
  const std::size_t index = lane_index(lane);
  if (index == kLaneCount) {
    log_error("velmora_lib::runtime", "[runtime] network work without a lane was dropped");
    return;
  }
  asio::post(impl_->lanes[index]->io(), contained(std::move(work)));
}

asio::io_context& Runtime::io() { return impl_->tasks->io(); }

std::size_t Runtime::worker_threads() const { return impl_->workers; }

std::stop_token Runtime::stop_token() const { return impl_->stopping.get_token(); }

bool Runtime::stop(std::chrono::milliseconds grace) {
  // A second call (the destructor after the program's own) answers the first one's outcome.
  if (impl_->stopped.exchange(true)) return impl_->all_joined;
  // Nothing queued starts any more (a task begun after the event loop ended
  // could wait for it for ever); then the stop ends the waits of the tasks
  // still running (a request on a peer) now, not at their own limits, so
  // that their threads can be joined.
  for (Pool* pool : {impl_->tasks.get(), impl_->blocking.get(), impl_->serial.get()}) pool->halt();
  for (auto& lane : impl_->lanes) lane->halt();
  impl_->stopping.request_stop();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // A pool whose thread is still inside a task is left alive (leaked), so that
  // the thread never returns into a destroyed io_context.
  bool all_joined = true;
  for (auto* pool : {&impl_->tasks, &impl_->blocking, &impl_->serial}) {
    if ((*pool)->stop(deadline)) continue;
    keep_left_running(std::move(*pool));
    all_joined = false;
  }
  for (auto& lane : impl_->lanes) {
    if (lane->stop(deadline)) continue;
    keep_left_running(std::move(lane));
    all_joined = false;
  }
  impl_->all_joined = all_joined;
  return all_joined;
}

std::stop_token current_stop_token() { return this_thread_stop; }

ScopedStopToken::ScopedStopToken(std::stop_token token) : previous_(std::exchange(this_thread_stop, std::move(token))) {}

ScopedStopToken::~ScopedStopToken() { this_thread_stop = std::move(previous_); }

}  // namespace velmora::core
