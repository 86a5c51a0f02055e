#include "worker/protocol.h"

#include <charconv>

namespace mirelle {
namespace {

constexpr std::size_t kMaxHexUnits = 20000;

class LineWriter {
 public:
  explicit LineWriter(std::string& out) : out_(out) {}

  void key(std::string_view name) {
    out_ += first_ ? "{\"" : ",\"";
    first_ = false;
    out_ += name;
    out_ += "\":";
  }
  void text(std::string_view name, std::string_view value) {
    key(name);
    out_ += '"';
    out_ += value;  // vocabulary words and hex digits need no escaping
    out_ += '"';
  }
  void flag(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
  }
  template <typename Integer>
  void number(std::string_view name, Integer value) {
    key(name);
    char buffer[24];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)error;
    out_.append(buffer, end);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

std::string_view evidence_kind_name(std::int32_t kind) {
  switch (kind) {
    case 1: return "preserved_text";
    case 2: return "full_value_transition";
    default: return "none";
  }
}

std::string_view source_name(std::int32_t source) {
  switch (source) {
    case 1: return "text_pattern";
    case 2: return "value_pattern";
    default: return "unknown";
  }
}

void write_evidence(LineWriter& w, const InputEvidenceView& e) {
  w.text("inputEvidence", evidence_kind_name(e.evidence_kind));
  w.flag("inputEvidencePrepared", e.prepared);
  w.text("inputBeforeSource", source_name(e.before_source));
  w.number("inputBeforeWriteState", static_cast<std::uint32_t>(e.before_write_state));
  w.number("inputBeforeUnits", e.before_units);
  w.number("inputBeforeCaret", e.before_caret);
  w.number("inputBeforeSelection", e.before_selection);
  w.flag("inputBeforeCoordinatesKnown", e.before_coordinates_known);
  w.flag("inputBeforeConfirmed", e.before_confirmed);
  w.text("inputAfterSource", source_name(e.after_source));
  w.number("inputAfterWriteState", static_cast<std::uint32_t>(e.after_write_state));
  w.number("inputAfterUnits", e.after_units);
  w.number("inputAfterCaret", e.after_caret);
  w.number("inputAfterSelection", e.after_selection);
  w.flag("inputAfterCoordinatesKnown", e.after_coordinates_known);
  w.flag("inputAfterConfirmed", e.after_confirmed);
  w.number("inputAfterSamples", e.after_samples);
}

}  // namespace

std::string format_event_line(std::string_view event, const Outcome& o, std::uint32_t target_pid,
                              std::int64_t elapsed_ms, const InputEvidenceView* evidence) {
  std::string line;
  line.reserve(evidence ? 1400 : 900);
  LineWriter w(line);
  w.number("protocol", 5);
  w.text("event", event);
  w.text("status", status_name(o.status));
  w.number("sent", o.sent);
  w.flag("read", o.read);
  w.flag("restored", o.restored);
  w.number("readerPid", o.reader_pid);
  w.number("targetPid", target_pid);
  w.flag("targetRead", o.target_read);
  w.flag("targetInserted", o.target_inserted);
  w.flag("foreignRead", o.foreign_read);
  w.number("firstReadFormat", o.first_read_format);
  w.number("lastReadFormat", o.last_read_format);
  w.number("renderCount", o.render_count);
  w.number("lastReaderPid", o.last_reader_pid);
  w.number("keyDownSent", o.key_down_sent);
  w.number("keyUpSent", o.key_up_sent);
  w.number("expectedKeyEvents", o.expected_key_events);
  w.text("pasteShortcut", paste_shortcut_name(o.paste_shortcut));
  w.number("keyUpCleanupSent", o.key_up_cleanup_sent);
  w.number("sendError", o.send_error);
  w.number("keyUpCleanupAttempts", o.key_up_cleanup_attempts);
  w.number("unreleasedPasteKeys", o.unreleased_paste_keys);
  w.flag("targetChanged", o.target_changed);
  w.text("restoreReason", restore_reason_name(o.restore_reason));
  w.number("snapshotFormat", o.snapshot_format);
  w.text("snapshotReason", snapshot_reason_name(o.snapshot_reason));
  w.number("snapshotError", o.snapshot_error);
  w.number("snapshotSkipped", o.snapshot_skipped);
  w.number("snapshotBytes", o.snapshot_bytes);
  w.number("snapshotFormats", o.snapshot_formats);
  w.number("snapshotMs", o.snapshot_ms);
  w.number("restoreMs", o.restore_ms);
  w.flag("cancelled", o.cancelled);
  w.text("phase", phase_name(o.phase));
  w.number("elapsedMs", elapsed_ms);
  if (evidence) write_evidence(w, *evidence);
  line += "}\n";
  return line;
}

std::string format_clipboard_context_line(std::string_view text_utf16_hex) {
  std::string line = "{\"protocol\":5,\"event\":\"clipboard_context\",\"textUtf16Hex\":\"";
  line += text_utf16_hex;
  line += "\"}\n";
  return line;
}

std::string utf16_to_hex(const char16_t* units, std::size_t count) {
  if (units == nullptr || count == 0) return {};
  const std::size_t limit = count < kMaxHexUnits + 1 ? count : kMaxHexUnits + 1;
  std::size_t terminator = limit;
  for (std::size_t i = 0; i < limit; ++i) {
    if (units[i] == 0) {
      terminator = i;
      break;
    }
  }
  if (terminator == 0 || terminator == limit || terminator > kMaxHexUnits) return {};

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(terminator * 4, '0');
  for (std::size_t i = 0; i < terminator; ++i) {
    const unsigned unit = units[i];
    hex[4 * i] = kDigits[(unit >> 12) & 0xF];
    hex[4 * i + 1] = kDigits[(unit >> 8) & 0xF];
    hex[4 * i + 2] = kDigits[(unit >> 4) & 0xF];
    hex[4 * i + 3] = kDigits[unit & 0xF];
  }
  return hex;
}

}  // namespace mirelle
