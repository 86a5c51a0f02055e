/*
 * Routes lines by a mode kept under queue_mutex_: direct writes on the caller's thread, queued
 * leaves a copy for writer_thread, draining discards. start_writer and stop_writer move the mode,
 * and write_line runs after queue_mutex_ is released, so a slow write does not block emitters that
 * queue.
 */
#include "travik/event_line_queue.h"

#include <utility>

namespace travik {

EventLineQueue::EventLineQueue(LineWriter writer) : writer_fn_(std::move(writer)) {}

EventLineQueue::~EventLineQueue() { stop_writer(); }

void EventLineQueue::write_line(std::string_view line) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (writer_fn_) writer_fn_(line);
}

EventLineQueue::LineWriter EventLineQueue::exchange_writer(LineWriter writer) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  // The parameter now holds the previous writer, which the caller can put back later.
  std::swap(writer_fn_, writer);
  return writer;
}

void EventLineQueue::emit_line(std::string_view text) {
  {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    switch (mode_) {
      case Mode::queued:
        lines_.emplace_back(text);
        lock.unlock();
        queue_changed_.notify_one();
        return;
      case Mode::draining:
        return;  // raced with the stop
      case Mode::direct:
        break;
    }
  }
  write_line(text);
}

void EventLineQueue::start_writer() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  if (mode_ != Mode::direct) return;
  stopping_ = false;
  lines_.clear();
  writer_ = std::thread([this] { writer_thread(); });
  // Set after the thread exists: if its creation throws, the mode stays direct and lines still get
  // written.
  mode_ = Mode::queued;
}

void EventLineQueue::stop_writer() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (mode_ != Mode::queued) return;
    mode_ = Mode::draining;
    stopping_ = true;
  }
  queue_changed_.notify_all();
  // Joined without queue_mutex_, which the writer needs to take the remaining lines.
  writer_.join();
  std::lock_guard<std::mutex> lock(queue_mutex_);
  mode_ = Mode::direct;
}

void EventLineQueue::writer_thread() {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  for (;;) {
    queue_changed_.wait(lock, [this] { return stopping_ || !lines_.empty(); });
    // Empty here means stopping_ is set and the last line is out.
    if (lines_.empty()) return;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    lock.unlock();
    write_line(line);
    lock.lock();
  }
}

}  // namespace travik
