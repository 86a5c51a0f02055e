#pragma once

// One dictation record, as stored in the history table's item column and in
// the store document's history lists, and as carried in command replies.
// Required when read: id, createdAt, mode, source, result; characterCount (0)
// and audioSaveFailed (false) default; every other member is optional and is
// left out when absent. The array form has 20 to 22 elements (targetLanguage,
// selectedText and error must be present there, null allowed).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json/fwd.h"
#include "common/result.h"
#include "records/history_audio.h"

namespace velmora::json {
class ByteSink;
}

namespace velmora::records {

struct HistoryItem {
  std::string id;
  std::optional<std::string> trace_id;
  std::optional<std::string> session_id;
  std::optional<std::string> utterance_id;
  std::optional<std::string> generation_id;
  std::optional<std::string> failure_scope;
  std::optional<std::string> failure_code;
  std::optional<bool> failure_retryable;
  std::optional<bool> polish_remove_trailing_period;
  std::optional<std::string> retry_request_id;
  std::optional<std::string> application_id;
  std::string created_at;
  std::string mode;  // free text here, not AssistantMode
  std::string source;
  std::string result;
  std::uint32_t character_count = 0;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> target_language;
  std::optional<std::string> selected_text;
  std::optional<std::string> error;
  std::optional<HistoryAudio> audio;
  bool audio_save_failed = false;

  friend bool operator==(const HistoryItem&, const HistoryItem&) = default;
};
VELMORA_JSON_DECLARE(HistoryItem)

Result<HistoryItem> read_history_item_json(std::string_view text);
Result<HistoryItem> history_item_from_value(const nlohmann::json& value);
// Text writer (the item column, command replies) and file writer.
std::string write_history_item_json(const HistoryItem& item);
// A list of records as one JSON array (the store file's history list, as the
// history commands and "history:changed" carry it).
std::string write_history_list_json(const std::vector<HistoryItem>& items);
Result<void> write_history_item_json(const HistoryItem& item, json::ByteSink& sink);
nlohmann::ordered_json history_item_to_value(const HistoryItem& item);

// Element-by-element equality of two lists of equal length (the caller
// compares the lengths first); order matters.
bool history_items_eq(const std::vector<HistoryItem>& a, const std::vector<HistoryItem>& b);

}  // namespace velmora::records
