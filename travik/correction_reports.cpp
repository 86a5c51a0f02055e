#include "travik/correction_reports.h"

#include <utility>

#include "common/base64.h"
#include "common/helper_line.h"
#include "common/utf16.h"
#include "travik/edit_comparison.h"

namespace travik {
namespace {

using velmora::helper_line::EventKind;
using velmora::helper_line::format_event;

const char* boolean(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string escape_json_string(std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(utf8.size());
  for (const char c : utf8) {
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (byte) {
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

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
  std::string json = "{\"generationId\":\"";
  json += escape_json_string(identity.generation_id);
  json += "\",\"operationType\":\"";
  json += escape_json_string(identity.operation_type);
  json += "\",\"originalText\":\"";
  json += escape_json_string(identity.server_original_text);
  json += "\",\"editedText\":\"";
  json += escape_json_string(correction_to_utf8(edited_text));
  json += "\",\"editFinishedAt\":";
  json += std::to_string(edit_finished_at_ms);
  json += '}';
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
  std::string json = "{\"generationId\":\"";
  json += escape_json_string(facts.generation_id);
  json += "\",\"operation\":\"";
  json += escape_json_string(facts.operation_type);
  json += "\",\"scope\":\"post-only\",\"diagnosticOnly\":true,\"textPresence\":\"";
  json += text_presence_word(facts.text_presence);
  json += "\",\"reason\":\"";
  json += escape_json_string(facts.reason);
  json += "\",\"applicationKnown\":";
  json += boolean(facts.application_known);
  json += ",\"elementKnown\":";
  json += boolean(facts.element_known);
  json += ",\"contentComplete\":";
  json += boolean(facts.content_complete);
  json += ",\"rangeLocated\":";
  json += boolean(facts.range_located);
  json += ",\"availableSamples\":" + std::to_string(facts.available_samples);
  json += ",\"contentLength\":" + std::to_string(facts.content_length);
  json += ",\"targetHwnd\":" + std::to_string(facts.target_hwnd);
  json += ",\"previousClipboardMatch\":";
  json += boolean(facts.previous_clipboard_match);
  json += ",\"elapsedMs\":" + std::to_string(facts.elapsed_ms);
  json += '}';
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
