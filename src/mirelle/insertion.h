#pragma once

// One insertion of a finished dictation text through the clipboard worker:
// the target checks, a process-wide lock that serves insertions in arrival
// order, one worker run on the blocking pool, the worker's lines followed
// until the outcome is known, and the moment the paste chord was sent told
// to the recorder and the input helper. The run outlives the returned
// outcome (it restores the user's clipboard) and keeps the lock until its
// worker has exited. A run that fails in any way, by an exception or by
// never running at all, still closes the insertion's channel at once (the
// insertion returns dispatch_uncertain) and releases the lock once its
// worker is gone.
//
// The worker runs under the Win32 host: its cancel event is a named Windows
// event, and the foreground check of the fallback asks the host.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/result.h"
#include "mirelle/worker_lines.h"
#include "platform/child_process.h"

namespace velmora::platform {
class Win32Host;
}

namespace velmora::mirelle {

// A named manual-reset event the worker waits on; closed when dropped.
class CancelEvent {
 public:
  virtual ~CancelEvent() = default;
  virtual const std::string& name() const = 0;
  virtual Result<void> set() = 0;
};

// "Local\VelmoraPaste-" and a random version-4 UUID in lower case.
std::string new_cancel_event_name();

// Waiters are served in the order they began to wait (std::timed_mutex
// promises no order).
class InsertionLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(InsertionLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }
    bool held() const { return lock_ != nullptr; }
    void release();

   private:
    InsertionLock* lock_ = nullptr;
  };

  Guard try_lock_for(std::chrono::nanoseconds timeout);
  // How many are queued for the lock at this moment, so that a caller can
  // tell a waiter has taken its place in the line.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }

 private:
  void unlock();
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::uint64_t> waiting_;
  std::uint64_t next_ticket_ = 0;
  bool held_ = false;
};

struct InsertionLimits {
  std::chrono::nanoseconds queue_wait{std::chrono::seconds(7)};
  std::chrono::milliseconds handshake{2500};
  std::chrono::nanoseconds deadline{std::chrono::milliseconds(2500)};
  std::chrono::milliseconds dispatch_freshness{1000};
  std::chrono::milliseconds poll{10};
  // How long a worker may take to exit once its cancel event is set before
  // it is terminated: a worker that ignores the event would otherwise hold
  // the insertion lock, and every later insertion would time out.
  std::chrono::milliseconds cancel_exit_bound{3000};
  std::size_t read_buffer_bytes = 8192;
};

class PreparedWorker;

// The dictation session as an insertion asks after it.
struct SessionNow {
  std::string trace_id;
  bool processing = false;  // the recorder's status is "processing"
};

struct InsertionNeighbours {
  std::function<Result<std::filesystem::path>()> resource_directory;
  platform::ProcessStarter* starter = nullptr;
  std::function<Result<std::unique_ptr<CancelEvent>>()> create_cancel_event;
  // The foreground window's handle, nothing when it cannot be told.
  std::function<std::optional<std::uint64_t>()> foreground_window;
  // The "recorder" window's native handle, when it exists and can be read.
  std::function<std::optional<std::uint64_t>()> recorder_window_handle;
  // The current dictation session, read under the state lock.
  std::function<SessionNow()> current_session;
  // "dictation:paste-dispatched" to the recorder window.
  std::function<Result<void>(const std::string& payload_json)> emit_paste_dispatched;
  std::function<Result<void>(const std::string& generation_id)> send_correction_paste_dispatched;
  std::function<Result<void>(const std::string& generation_id, const std::string& hex)> send_previous_clipboard;
  std::function<void(const std::string& text)> emit_app_notice_text;
  std::function<void(std::function<void()> work)> spawn_blocking;
  // Where a worker started ahead waits; none: every run starts its own.
  PreparedWorker* prepared = nullptr;
  // Starts one of a run's threads (the worker's reader and its writer); the
  // run joins it. It may throw as std::thread does when the system has no
  // thread to give.
  std::function<std::thread(std::function<void()> body)> start_thread = [](std::function<void()> body) {
    return std::thread(std::move(body));
  };
};

// A worker started ahead of its insertion, for the window then in front.
// Under Wine a worker takes a hundred milliseconds and more to start, which
// the user would otherwise wait for between the final result and the text.
// A held worker waits at its standard input for its text and has touched
// neither the clipboard nor the input, so ending it unused costs nothing but
// the process. The insertion for the same target takes it; a preparation for
// another target, a take for another target, discard() and the destructor
// end it. Each worker still carries exactly one transaction.
class PreparedWorker {
 public:
  struct Worker {
    std::unique_ptr<platform::ChildProcess> child;
    std::unique_ptr<CancelEvent> cancel;
  };

  PreparedWorker() = default;
  PreparedWorker(const PreparedWorker&) = delete;
  PreparedWorker& operator=(const PreparedWorker&) = delete;
  ~PreparedWorker() { discard(); }

  // Starts a worker for `target` (0: none is started) as an insertion would,
  // unless one for it is held and still runs, and only while `wanted` says so
  // (asked under the same lock as discard() takes: a preparation that comes
  // after the discard meant to end it starts nothing). It takes a turn on
  // `insertions` as an insertion does, waiting for one that holds it (while
  // `wanted` says so, up to an insertion's own wait), and holds it through the
  // start: at most one worker process exists at a time. Blocks for that turn,
  // for the start (the process creation, not the program's own start-up) and
  // for the end of a worker held before: for the blocking pool only.
  void prepare(const InsertionNeighbours& neighbours, InsertionLock& insertions, std::uint64_t target,
               const std::function<bool()>& wanted);
  // The worker held for `target`, when it still runs; any other is ended.
  std::optional<Worker> take(std::uint64_t target);
  void discard();
  // For the program's end: discards, and later preparations start nothing
  // (one still on its way would leave a worker behind the exit).
  void close();

 private:
  static void end(Worker worker);

  std::mutex mutex_;
  bool closed_ = false;
  std::uint64_t target_ = 0;
  std::optional<Worker> held_;
};

// The cancel events and the foreground check through the Win32 host, as the
// program runs the worker under Wine. The host must outlive the neighbours.
void use_win32_host(InsertionNeighbours& neighbours, platform::Win32Host& host);

struct InsertionRequest {
  std::string text;
  std::string trace_id;
  std::optional<std::string> generation_id;
  std::uint64_t target = 0;
};

// Blocks the calling task until the outcome is known.
PasteDelivery insert_text_via_clipboard_worker(const InsertionNeighbours& neighbours, InsertionLock& lock,
                                               const InsertionRequest& request, const InsertionLimits& limits = {});

// The worker run itself: success, or the error text that is logged.
Result<void> run_clipboard_insertion(const InsertionNeighbours& neighbours, const InsertionRequest& request,
                                     const WorkerLineContext& context, const InsertionLimits& limits);

}  // namespace velmora::mirelle
