#pragma once

// The one way event lines reach standard output. Any thread may emit; while
// the writer thread runs, emit_line only queues (a hook or a probe never waits
// for velmora to read), and the writer writes the lines in queue order, each
// whole and flushed on its own.
//
// Contract:
// - Before the writer starts (worker and self-test roles) and after it has
//   been joined, lines are written directly on the calling thread.
// - stop_writer() writes out every line queued before it began, then joins.
//   A line emitted while the stop drains is dropped: it is never written
//   beside the writer's lines, so lines never interleave.
// - Every write of a line (queued or direct) holds the write lock, so two
//   lines are never mixed, whichever threads emit them.
// - The queue lock and the write lock are never held together, and no other
//   lock is held while either is.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace travik {

class EventLineQueue {
 public:
  // Writes one line and its terminator and flushes; called with the write
  // lock held.
  using LineWriter = std::function<void(std::string_view line)>;

  explicit EventLineQueue(LineWriter writer);
  ~EventLineQueue();
  EventLineQueue(const EventLineQueue&) = delete;
  EventLineQueue& operator=(const EventLineQueue&) = delete;

  void emit_line(std::string_view text);
  // Throws std::system_error when the thread cannot be started.
  void start_writer();
  void stop_writer();
  // Replaces the line writer (the self-tests capture standard output).
  LineWriter exchange_writer(LineWriter writer);

 private:
  enum class Mode { direct, queued, draining };

  void writer_thread();
  void write_line(std::string_view line);

  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<std::string> lines_;
  Mode mode_ = Mode::direct;
  bool stopping_ = false;
  std::thread writer_;

  std::mutex write_mutex_;
  LineWriter writer_fn_;
};

}  // namespace travik
