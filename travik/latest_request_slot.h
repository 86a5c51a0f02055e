#pragma once

// One worker serves a stream of requests of which only the newest matters: a
// submit replaces the request still waiting, and only the submit that finds
// the slot idle starts a worker. The worker takes requests until none is
// pending; the take that finds none also marks the slot idle, under the same
// lock, so a submit racing with the worker's last take either is taken or
// starts the next worker, never neither.

#include <mutex>
#include <optional>

namespace travik {

template <typename Value>
struct LatestRequestSlot {
  std::mutex mutex;
  std::optional<Value> pending;
  bool busy = false;  // a worker serves the slot
};

// True when the caller must start a worker for the slot. A mutex that cannot
// be locked throws std::system_error.
template <typename Value>
bool submit_latest_request(LatestRequestSlot<Value>& slot, Value value) {
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.pending = std::move(value);
  if (slot.busy) return false;
  slot.busy = true;
  return true;
}

// The worker's step: the newest request, or none, which ends the worker.
template <typename Value>
std::optional<Value> take_latest_request(LatestRequestSlot<Value>& slot) {
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (!slot.pending) {
    slot.busy = false;
    return std::nullopt;
  }
  std::optional<Value> value = std::move(slot.pending);
  slot.pending.reset();
  return value;
}

}  // namespace travik
