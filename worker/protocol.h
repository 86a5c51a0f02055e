#pragma once

// The worker's event lines, protocol 5: one JSON object a line. The event
// line is declared in common/worker_line.h (velmora reads it with that
// declaration); here are the worker's own forms of it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf16.h"
#include "worker/outcome.h"

namespace mirelle {

// The 17 input evidence keys as they stand at one moment (taken under the
// evidence monitor's lock so a line shows one consistent sample).
struct InputEvidenceView {
  std::int32_t evidence_kind = 0;  // 1 preserved text, 2 full value transition
  bool prepared = false;
  std::int32_t before_source = 0;
  std::int32_t before_write_state = 0;
  std::uint64_t before_units = 0;
  std::int32_t before_caret = -1;
  std::int32_t before_selection = -1;
  bool before_coordinates_known = false;
  bool before_confirmed = false;
  std::int32_t after_source = 0;
  std::int32_t after_write_state = 0;
  std::uint64_t after_units = 0;
  std::int32_t after_caret = -1;
  std::int32_t after_selection = -1;
  bool after_coordinates_known = false;
  bool after_confirmed = false;
  std::uint32_t after_samples = 0;
};

// {"protocol":5,"event":"ready"} and a line feed: the handshake.
std::string format_ready_line();

// One event line ("progress", "dispatch", "read", "complete"), line feed
// included. evidence is null when the run has no evidence monitor.
std::string format_event_line(Event event, const Outcome& outcome,
                              std::uint32_t target_pid, std::int64_t elapsed_ms,
                              const InputEvidenceView* evidence);

// The 17 input evidence keys alone, as they stand in an event line, each
// with its leading comma: ',"inputEvidence":"none",...,"inputAfterSamples":0'.
std::string format_input_evidence(const InputEvidenceView& evidence);

// {"protocol":5,"event":"clipboard_context","textUtf16Hex":"<hex>"} and a line feed.
std::string format_clipboard_context_line(std::string_view text_utf16_hex);

// One encoder for both helpers (see common/utf16.h).
using velmora::text::utf16_to_hex;

}  // namespace mirelle
