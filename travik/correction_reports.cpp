#include "travik/correction_reports.h"

#include <utility>

#include "common/base64.h"
#include "common/helper_line.h"
#include "common/json/writer.h"
#include "common/utf16.h"
#include "travik/edit_comparison.h"

namespace travik {
namespace {

using velmora::helper_line::EventKind;
using velmora::helper_line::format_event;

}  // namespace

std::string correction_status_line(std::string_view status, std::string_view detail,
                                   std::string_view generation_id) {
  return format_event(EventKind::correction_tracking_status, {status, detail, generation_id});
}

std::string correction_timing_line(std::string_view label, std::uint64_t milliseconds,
                                   std::string_view generation_id) {
  return format_event(EventKind::correction_tracking_timing, {label, std::to_string(milliseconds), generation_id});
}

std::string correction_to_utf8(std::u16string_view text) { return velmora::text::utf16_to_utf8_lossy(text); }

std::string build_correction_json(const CorrectionIdentity& identity, std::u16string_view edited_text,
                                  std::int64_t edit_finished_at_ms) {
  std::string json;
  velmora::json::Writer writer(json);
  writer.begin_object();
  writer.key("generationId");
  writer.string(identity.generation_id);
  writer.key("operationType");
  writer.string(identity.operation_type);
  writer.key("originalText");
  writer.string(identity.server_original_text);
  writer.key("editedText");
  writer.string(correction_to_utf8(edited_text));
  writer.key("editFinishedAt");
  writer.integer(edit_finished_at_ms);
  writer.end_object();
  return json;
}

std::string correction_changed_line(const CorrectionIdentity& identity, std::u16string_view edited_text,
                                    std::int64_t edit_finished_at_ms) {
  return format_event(EventKind::correction_changed,
                      {velmora::base64::encode(build_correction_json(identity, edited_text, edit_finished_at_ms))});
}

std::string_view text_presence_word(TextPresence presence) {
  switch (presence) {
    case TextPresence::present:
      return "present";
    case TextPresence::not_found:
      return "not-found";
    case TextPresence::unknown:
      break;
  }
  return "unknown";
}

TextPresence observed_text_presence(bool range_searched, bool application_known, bool element_known,
                                    std::u16string_view inserted_text, bool found_in_snapshot,
                                    bool content_complete) {
  bool meaningful = false;
  for (char16_t unit : inserted_text) meaningful = meaningful || !is_removable_unit(unit);
  if (!range_searched || !application_known || !element_known || !meaningful) return TextPresence::unknown;
  if (found_in_snapshot) return TextPresence::present;
  // Only a complete reading can tell that the text is gone.
  return content_complete ? TextPresence::not_found : TextPresence::unknown;
}

std::string input_observation_line(const InputObservationFacts& facts) {
  std::string json;
  velmora::json::Writer writer(json);
  const auto text = [&writer](std::string_view key, std::string_view value) {
    writer.key(key);
    writer.string(value);
  };
  const auto flag = [&writer](std::string_view key, bool value) {
    writer.key(key);
    writer.boolean(value);
  };
  const auto count = [&writer](std::string_view key, std::uint64_t value) {
    writer.key(key);
    writer.unsigned_integer(value);
  };
  writer.begin_object();
  text("generationId", facts.generation_id);
  text("operation", facts.operation_type);
  text("scope", "post-only");
  flag("diagnosticOnly", true);
  text("textPresence", text_presence_word(facts.text_presence));
  text("reason", facts.reason);
  flag("applicationKnown", facts.application_known);
  flag("elementKnown", facts.element_known);
  flag("contentComplete", facts.content_complete);
  flag("rangeLocated", facts.range_located);
  count("availableSamples", facts.available_samples);
  count("contentLength", facts.content_length);
  count("targetHwnd", facts.target_hwnd);
  flag("previousClipboardMatch", facts.previous_clipboard_match);
  count("elapsedMs", facts.elapsed_ms);
  writer.end_object();
  return format_event(EventKind::input_observation, {json});
}

PostSnapshotFinishGuard::PostSnapshotFinishGuard(std::string generation_id, std::uint64_t paste_dispatched_tick)
    : generation_id_(std::move(generation_id)), dispatched_tick_(paste_dispatched_tick) {}

void PostSnapshotFinishGuard::complete(const LineSink& sink, std::uint64_t now_tick) {
  if (written_.exchange(true)) return;
  const std::uint64_t elapsed = now_tick >= dispatched_tick_ ? now_tick - dispatched_tick_ : 0;
  sink(correction_timing_line("post-snapshot-finish", elapsed, generation_id_));
}

}  // namespace travik
