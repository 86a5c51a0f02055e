#pragma once

// A first-in first-out channel between threads: any number of sending ends,
// one receiving end, bounded or not.
//
// Contract:
// - send never waits: it fails on a full bounded channel and once the
//   receiving end is gone (the value then stays with the caller).
// - receive waits without limit or for a time; once every sending end is
//   gone it still hands out what is queued, then reports the end.
// - Ends are cheap handles; copying a sender adds a sending end, and the
//   channel knows how many are left.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora {

template <class T>
class Channel {
  struct Core {
    explicit Core(std::size_t cap) : capacity(cap) {}
    std::size_t capacity;  // 0: unbounded
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
  };

 public:
  enum class Sent { accepted, full, closed };
  enum class Received { item, timed_out, ended };

  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : core_(other.core_) { attach(); }
    Sender& operator=(const Sender& other) {
      if (this != &other) {
        reset();
        core_ = other.core_;
        attach();
      }
      return *this;
    }
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        reset();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    ~Sender() { reset(); }

    // On failure `value` is left as it was.
    Sent send(T& value) const {
      if (!core_) return Sent::closed;
      {
        std::lock_guard lock(core_->mutex);
        if (core_->receiver_gone) return Sent::closed;
        if (core_->capacity != 0 && core_->items.size() >= core_->capacity) return Sent::full;
        core_->items.push_back(std::move(value));
      }
      core_->ready.notify_one();
      return Sent::accepted;
    }
    Sent send(T&& value) const { return send(value); }

    void reset() {
      if (!core_) return;
      bool last = false;
      {
        std::lock_guard lock(core_->mutex);
        last = --core_->senders == 0;
      }
      if (last) core_->ready.notify_all();
      core_.reset();
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) { attach(); }
    void attach() {
      if (!core_) return;
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
    std::shared_ptr<Core> core_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    ~Receiver() { close(); }

    Received receive(T& out, std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
      std::optional<T> taken;
      const Received received = take(taken, timeout);
      if (received == Received::item) out = std::move(*taken);
      return received;
    }

    // The same for a T that cannot be assigned in place.
    Received take(std::optional<T>& out, std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
      std::unique_lock lock(core_->mutex);
      auto ready = [this] { return !core_->items.empty() || core_->senders == 0; };
      if (timeout) {
        if (!core_->ready.wait_for(lock, *timeout, ready)) return Received::timed_out;
      } else {
        core_->ready.wait(lock, ready);
      }
      if (core_->items.empty()) return Received::ended;
      out.emplace(std::move(core_->items.front()));
      core_->items.pop_front();
      return Received::item;
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    void close() {
      if (!core_) return;
      std::deque<T> dropped;
      {
        std::lock_guard lock(core_->mutex);
        core_->receiver_gone = true;
        dropped.swap(core_->items);
      }
      core_.reset();
    }
    std::shared_ptr<Core> core_;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity = 0) {
    auto core = std::make_shared<Core>(capacity);
    return {Sender(core), Receiver(core)};
  }
};

}  // namespace velmora
