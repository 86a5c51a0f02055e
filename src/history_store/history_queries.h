#pragma once

// The read side of the history database: the read-only reader connection
// each query task opens for itself (with the search function registered),
// newest-first keyset pages, the id list, the character sum and the usage
// statistics. Every failure is history_error_prefix followed by SQLite's,
// the JSON reader's or the integer parser's text. A reader is used by one
// thread and lives as long as one query task.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "history_store/history_database.h"
#include "records/history_item.h"

namespace velmora::history_store {

struct HistoryCursor {
  std::string sort_time;  // decimal microseconds, parsed by the page query
  std::string id;
  friend bool operator==(const HistoryCursor&, const HistoryCursor&) = default;
};

struct HistoryQuery {
  std::optional<std::string> mode;
  std::optional<std::string> query;
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
  std::optional<HistoryCursor> cursor;
};

inline constexpr std::size_t history_page_size = 40;
inline constexpr std::size_t history_preview_scalars = 400;

struct HistoryPage {
  std::vector<records::HistoryItem> items;  // preview form, newest first
  std::optional<HistoryCursor> next_cursor;
};

// Read-only, never creates the file; busy timeout 5 s; registers
// "history_matches" (3 arguments, UTF-8, deterministic).
Result<HistoryDatabase> open_history_reader(const std::filesystem::path& path);

Result<HistoryPage> query_history_page(HistoryDatabase& reader, std::string_view account, HistoryQuery query);
Result<std::vector<std::string>> query_history_ids(HistoryDatabase& reader, std::string_view account,
                                                   HistoryQuery query);
Result<std::int64_t> sum_history_characters(HistoryDatabase& reader, std::string_view account, std::int64_t start_ms,
                                            std::int64_t end_ms);

struct LocalHistoryUsage {
  std::int64_t duration_ms = 0;
  std::int64_t record_count = 0;
  std::int64_t total_characters = 0;
  double words_per_minute = 0;
  std::int64_t words_per_minute_sample_count = 0;
  std::int64_t timed_characters = 0;
  std::int64_t dictate_characters = 0;
  std::int64_t translate_characters = 0;
  std::map<std::string, std::int64_t> characters_by_day;  // local days, ascending
  friend bool operator==(const LocalHistoryUsage&, const LocalHistoryUsage&) = default;
};

// Statistics of one mode filter ("all", "dictate" with quick and rewrite,
// else that mode) over one read snapshot; the per-day window runs from 370
// days before now_us to one day after it, in the system's local time zone.
Result<LocalHistoryUsage> compute_history_usage(HistoryDatabase& reader, std::string_view account,
                                                std::string_view mode);
Result<LocalHistoryUsage> compute_history_usage(HistoryDatabase& reader, std::string_view account,
                                                std::string_view mode, std::int64_t now_us);

// JSON reply forms.
std::string write_history_page_json(const HistoryPage& page);
std::string write_local_history_usage_json(const LocalHistoryUsage& usage);

// Pieces the commands and tests share.
std::string truncate_history_preview(std::string_view text);
// Trims Unicode white space and applies the full lower-case mapping.
std::string history_search_term(std::string_view query);
// The search function's rule on one record's texts (term already prepared).
bool history_texts_match(std::string_view source, std::string_view result, std::string_view term, bool home);
// A signed 64-bit decimal with one optional sign; the integer parser's texts.
Result<std::int64_t> parse_history_sort_time(std::string_view text);

}  // namespace velmora::history_store
