/*
 * Builds the worker's protocol lines as JSON text. An event line starts as a copy of the outcome,
 * gets the event name, target and time, takes the monitor's values through set_evidence when there
 * are some, and is written by the shared write_event_line. The evidence keys alone are cut out of
 * such a line, while the ready and clipboard context lines are put together by hand from
 * line_start.
 */
#include "worker/protocol.h"

#include "common/worker_line.h"

namespace mirelle {
namespace {

velmora::worker_line::EvidenceKind evidence_kind(std::int32_t kind) {
  using velmora::worker_line::EvidenceKind;
  switch (kind) {
    case 1: return EvidenceKind::preserved_text;
    case 2: return EvidenceKind::full_value_transition;
    // 0 and any code not listed become none, so an unexpected number still yields a valid word.
    default: return EvidenceKind::none;
  }
}

velmora::worker_line::EvidenceSource evidence_source(std::int32_t source) {
  using velmora::worker_line::EvidenceSource;
  switch (source) {
    case 1: return EvidenceSource::text_pattern;
    case 2: return EvidenceSource::value_pattern;
    default: return EvidenceSource::unknown;
  }
}

// The monitor's codes as the line's words and numbers.
void set_evidence(velmora::worker_line::EventLine& line, const InputEvidenceView& e) {
  line.input_evidence = evidence_kind(e.evidence_kind);
  line.input_evidence_prepared = e.prepared;
  line.input_before_source = evidence_source(e.before_source);
  line.input_before_write_state = static_cast<std::uint32_t>(e.before_write_state);
  line.input_before_units = e.before_units;
  line.input_before_caret = e.before_caret;
  line.input_before_selection = e.before_selection;
  line.input_before_coordinates_known = e.before_coordinates_known;
  line.input_before_confirmed = e.before_confirmed;
  line.input_after_source = evidence_source(e.after_source);
  line.input_after_write_state = static_cast<std::uint32_t>(e.after_write_state);
  line.input_after_units = e.after_units;
  line.input_after_caret = e.after_caret;
  line.input_after_selection = e.after_selection;
  line.input_after_coordinates_known = e.after_coordinates_known;
  line.input_after_confirmed = e.after_confirmed;
  line.input_after_samples = e.after_samples;
}

}  // namespace

std::string format_event_line(Event event, const Outcome& outcome, std::uint32_t target_pid,
                              std::int64_t elapsed_ms, const InputEvidenceView* evidence) {
  velmora::worker_line::EventLine line;
  // The cast assigns only the Outcome base of the line; the members EventLine adds keep their
  // defaults until they are set below.
  static_cast<Outcome&>(line) = outcome;
  line.event = std::string(velmora::worker_line::event_name(event));
  line.target_pid = target_pid;
  line.elapsed_ms = elapsed_ms;
  if (evidence) set_evidence(line, *evidence);
  return velmora::worker_line::write_event_line(line);
}

std::string format_input_evidence(const InputEvidenceView& evidence) {
  // The line's own writer, so the keys are exactly those of every event line.
  const std::string line = format_event_line(Event::progress, Outcome{}, 0, 0, &evidence);
  // The cut begins at the comma before the first evidence key and stops just before the last
  // closing brace. It therefore relies on the evidence keys being the last ones in the object.
  const std::size_t start = line.find(",\"inputEvidence\":");
  const std::size_t end = line.rfind('}');
  if (start == std::string::npos || end == std::string::npos || end < start) return {};
  return line.substr(start, end - start);
}

namespace {

// Leaves the object open; the caller appends further keys, the closing brace and the line feed.
std::string line_start(Event event) {
  return "{\"protocol\":5,\"event\":\"" + std::string(velmora::worker_line::event_name(event)) + "\"";
}

}  // namespace

std::string format_ready_line() { return line_start(Event::ready) + "}\n"; }

std::string format_clipboard_context_line(std::string_view text_utf16_hex) {
  std::string line = line_start(Event::clipboard_context) + ",\"textUtf16Hex\":\"";
  // Appended without JSON escaping, so the caller must pass hex digits only.
  line += text_utf16_hex;
  line += "\"}\n";
  return line;
}

}  // namespace mirelle
