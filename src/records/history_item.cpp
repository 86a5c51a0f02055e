/*
 * Ties one dictation record to its JSON form through a single table of keys and members. Text and
 * parsed values are read by that table, and the text, sink and value writers use it as well, so a
 * record keeps the same members on each path. The nested audio member is a record of its own with
 * its own table.
 */
#include "records/history_item.h"

#include "common/json/record.h"
#include "common/json/value.h"

namespace velmora::json {

template <>
struct Record<records::HistoryItem> {
  using H = records::HistoryItem;
  static constexpr std::string_view name = "HistoryItem";
  // The array form carries targetLanguage, selectedText and error (18 to 20)
  // even though the object form may leave them out.
  static constexpr std::size_t min_elements = 20;
  // The array form follows this order: id is 1, createdAt 12, result 15, audio 21 and
  // audioSaveFailed 22. With a minimum of 20 elements, only the last two may be missing from an
  // array. Even characterCount, at 16, has to hold its place there, although an object may leave
  // it out.
  static constexpr auto fields = std::make_tuple(
      required("id", &H::id), absent_omitted("traceId", &H::trace_id), absent_omitted("sessionId", &H::session_id),
      absent_omitted("utteranceId", &H::utterance_id), absent_omitted("generationId", &H::generation_id),
      absent_omitted("failureScope", &H::failure_scope), absent_omitted("failureCode", &H::failure_code),
      absent_omitted("failureRetryable", &H::failure_retryable),
      absent_omitted("polishRemoveTrailingPeriod", &H::polish_remove_trailing_period),
      absent_omitted("retryRequestId", &H::retry_request_id), absent_omitted("applicationId", &H::application_id),
      required("createdAt", &H::created_at), required("mode", &H::mode), required("source", &H::source),
      required("result", &H::result), defaulted("characterCount", &H::character_count),
      absent_omitted("durationMs", &H::duration_ms),
      absent_omitted("targetLanguage", &H::target_language).needed_in_array(),
      absent_omitted("selectedText", &H::selected_text).needed_in_array(),
      absent_omitted("error", &H::error).needed_in_array(),
      absent_omitted("audio", &H::audio), defaulted("audioSaveFailed", &H::audio_save_failed));
};

}  // namespace velmora::json

namespace velmora::records {

VELMORA_JSON_RECORD(HistoryItem)

Result<HistoryItem> read_history_item_json(std::string_view text) { return json::from_text<HistoryItem>(text); }

Result<HistoryItem> history_item_from_value(const nlohmann::json& value) {
  return json::from_value<HistoryItem>(value);
}

std::string write_history_item_json(const HistoryItem& item) { return json::to_text(item); }

std::string write_history_list_json(const std::vector<HistoryItem>& items) { return json::to_text(items); }

Result<void> write_history_item_json(const HistoryItem& item, json::ByteSink& sink) {
  return json::write_text(item, sink);
}

nlohmann::ordered_json history_item_to_value(const HistoryItem& item) { return json::to_value(item); }

// The vector comparison checks the lengths itself, so lists of different length come out unequal
// and no element past the shorter end is touched.
bool history_items_eq(const std::vector<HistoryItem>& a, const std::vector<HistoryItem>& b) { return a == b; }

}  // namespace velmora::records
