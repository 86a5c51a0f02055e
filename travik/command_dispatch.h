#pragma once

// Executes one command line of the helper protocol: recognises it
// (common/helper_line.h), then changes the mode flags, resets capture, publishes
// shortcuts, queues probes, or hands the work to the Part that owns it.
//
// Contract: runs on the standard-input reader thread, one line at a time.
// Exceptions propagate to the reader (which reports them), except from the
// probe and paste handlers, which handle their own. Malformed lines are
// ignored without an answer; only a malformed paste line is answered.

#include <string_view>

#include "travik/helper_parts.h"
#include "travik/hook_runtime.h"
#include "travik/line_sink.h"
#include "travik/probe_queue.h"

namespace travik {

class CommandDispatcher {
 public:
  // emit: event lines; diagnostic: standard-error lines.
  CommandDispatcher(HookRuntime& hooks, ProbeQueue& probes, HelperParts parts, LineSink emit,
                    LineSink diagnostic);

  void dispatch(std::string_view line);
  // The shortcuts command's body, with the decoded JSON.
  void apply_shortcuts(std::string_view json);

  const HelperParts& parts() const { return parts_; }

 private:
  void paste(std::string_view request_id, std::string_view payload);
  void set_mode_flag(std::atomic<bool>& flag, bool value);

  HookRuntime& hooks_;
  ProbeQueue& probes_;
  HelperParts parts_;
  LineSink emit_;
  LineSink diagnostic_;
};

}  // namespace travik
