#pragma once

// The process-wide objects of travik, wired as every role uses them: the
// event-line queue writing standard output, the hook runtime on the real
// system, the probe queue and the command dispatcher. Created on first use
// and never destroyed: detached threads (probe worker, stdin reader) may
// still use them while the process exits.

#include "travik/command_dispatch.h"
#include "travik/event_line_queue.h"
#include "travik/helper_parts.h"
#include "travik/hook_runtime.h"
#include "travik/probe_queue.h"

namespace travik {

struct ProcessObjects {
  ProcessObjects();

  HelperParts parts;
  EventLineQueue queue;
  HookRuntime hooks;
  ProbeQueue probes;
  CommandDispatcher dispatcher;
};

ProcessObjects& process_objects();

}  // namespace travik
