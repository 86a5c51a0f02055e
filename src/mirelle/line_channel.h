#pragma once

// An unbounded channel of text lines from the worker run to the waiting
// insertion: any number of senders, one receiver. Lines sent after the
// receiver has gone are dropped; the run closes the channel when it ends.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::mirelle {

class LineChannel {
 public:
  void send(std::string line) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_ || closed_) return;
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  void drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    lines_.clear();
  }
  // The next line; nothing once the channel is closed and empty.
  std::optional<std::string> receive() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !lines_.empty() || closed_; });
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

}  // namespace velmora::mirelle
