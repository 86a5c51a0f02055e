#include "core/runtime.h"

#include <pthread.h>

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
#include <string>

#include "core/log.h"

namespace velmora::lib {
namespace {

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
  Pool(std::size_t threads, const char* name) : guard_(asio::make_work_guard(io_)) {
    for (std::size_t index = 0; index < threads; ++index) {
      threads_.emplace_back([this, name] {
        ::pthread_setname_np(::pthread_self(), name);
        io_.run();
        std::lock_guard lock(mutex_);
        ++finished_;
        finished_changed_.notify_all();
      });
    }
  }

  asio::io_context& io() { return io_; }

  // Returns false when a thread had to be left running.
  bool stop(std::chrono::steady_clock::time_point deadline) {
    guard_.reset();
    io_.stop();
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

}  // namespace

struct Runtime::Impl {
  std::unique_ptr<Pool> tasks;
  std::unique_ptr<Pool> blocking;
  std::unique_ptr<Pool> serial;
  std::atomic<bool> stopped{false};
  std::stop_source stopping;
  bool all_joined = true;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>()) {
  std::size_t workers = options.worker_threads;
  if (workers == 0) workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
  impl_->tasks = std::make_unique<Pool>(workers, "velmora-async");
  // The kernel keeps 15 bytes of a thread's name and refuses a longer one.
  impl_->blocking = std::make_unique<Pool>(std::max<std::size_t>(options.blocking_threads, 1), "velmora-block");
  impl_->serial = std::make_unique<Pool>(1, "velmora-serial");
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

asio::io_context& Runtime::io() { return impl_->tasks->io(); }


std::stop_token Runtime::stop_token() const { return impl_->stopping.get_token(); }

bool Runtime::stop(std::chrono::milliseconds grace) {
  // A second call (the destructor after the program's own) answers the first one's outcome.
  if (impl_->stopped.exchange(true)) return impl_->all_joined;
  impl_->stopping.request_stop();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // A pool whose thread is still inside a task is left alive (leaked), so that
  // the thread never returns into a destroyed io_context.
  bool all_joined = true;
  for (auto* pool : {&impl_->tasks, &impl_->blocking, &impl_->serial}) {
    if ((*pool)->stop(deadline)) continue;
    (void)pool->release();
    all_joined = false;
  }
  impl_->all_joined = all_joined;
  return all_joined;
}

}  // namespace velmora::lib
