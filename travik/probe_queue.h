#pragma once

// The pending input-target probe request and the worker that answers it.
// Only the latest request matters: a newer one replaces one still waiting,
// and dictation_start (or a cancel of the current dictation) silences every
// request queued before it, also one being probed right now, by moving the
// generation number on.
//
// Contract: queue() and the dictation calls come from the command reader
// thread; the worker thread starts with the first request and serves until
// the queue is destroyed (never, in the program). The probe mutex is held
// with no other lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "travik/helper_parts.h"
#include "travik/line_sink.h"

namespace travik {

class ProbeQueue {
 public:
  ProbeQueue(std::shared_ptr<InputTargetProbe> probe, std::function<std::uint64_t()> now_ms);
  ~ProbeQueue();
  ProbeQueue(const ProbeQueue&) = delete;
  ProbeQueue& operator=(const ProbeQueue&) = delete;

  // Throws std::system_error when the worker cannot be started; the request
  // then stays queued and the next one tries again.
  void queue(std::string request_id, std::uint64_t target, LineSink reply);
  void dictation_started(std::string_view trace_id);
  void dictation_cancelled(std::string_view trace_id);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace travik
