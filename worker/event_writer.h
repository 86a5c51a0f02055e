#pragma once

// Writes the protocol-5 event lines to standard output, one WriteFile per
// line so each line is out as soon as it is written. A closed standard output
// loses the line and the run goes on to its end (the clipboard must still be
// restored).

#include <windows.h>

#include <cstdint>
#include <string_view>

#include "worker/clipboard_transaction.h"
#include "worker/input_evidence.h"
#include "worker/outcome.h"

namespace mirelle {

struct EventContext {
  std::uint32_t target_pid = 0;
  std::int64_t start_ms = 0;                 // elapsedMs counts from here
  InputEvidenceMonitor* monitor = nullptr;   // null: no evidence keys
};

void write_standard_output(std::string_view bytes);
void emit_ready_event();
void emit_broker_event(const EventContext& context, const Outcome& outcome, Event event);

// Starts the evidence sampling after a complete chord, writes
// "clipboard_context" with the user's previous clipboard text, then "dispatch".
void emit_clipboard_context(const EventContext& context, const ClipboardTransaction& transaction,
                            const Outcome& dispatched_copy);

}  // namespace mirelle
