/*
 * Maps the history cursor, query and page to JSON by pairing each key with a member pointer; the
 * query reader, the page writer and the key lookup at the end rest on these field tables.
 */
#include "history_store/history_query_json.h"

#include "common/json/record.h"

namespace velmora::json {

template <>
struct Record<history_store::HistoryCursor> {
  using C = history_store::HistoryCursor;
  static constexpr std::string_view name = "HistoryCursor";
  // The order is also that of the array form: ["170","a"] gives sort_time "170" and id "a".
  static constexpr auto fields = std::make_tuple(required("sortTime", &C::sort_time), required("id", &C::id));
};

template <>
struct Record<history_store::HistoryQuery> {
  using Q = history_store::HistoryQuery;
  // Appears in the reader's error text ("expected struct HistoryQuery"), so a change here alters
  // messages.
  static constexpr std::string_view name = "HistoryQuery";
  // The web interface's positional form always carries all five places.
  static constexpr std::size_t min_elements = 5;
  // Reordering changes both the array form's places and the numbers from history_query_field:
  // "mode" is 1, "cursor" 5.
  static constexpr auto fields =
      std::make_tuple(absent_omitted("mode", &Q::mode), absent_omitted("query", &Q::query),
                      absent_omitted("startMs", &Q::start_ms), absent_omitted("endMs", &Q::end_ms),
                      absent_omitted("cursor", &Q::cursor));
};

template <>
struct Record<history_store::HistoryPage> {
  using P = history_store::HistoryPage;
  static constexpr std::string_view name = "HistoryPage";
  static constexpr auto fields =
      std::make_tuple(required("items", &P::items), absent_null("nextCursor", &P::next_cursor));
};

}  // namespace velmora::json

namespace velmora::history_store {

// Stays below the Record specializations, which C++ requires to be declared before any use that
// would instantiate them.
VELMORA_JSON_RECORD(HistoryCursor)
VELMORA_JSON_RECORD(HistoryQuery)
VELMORA_JSON_RECORD(HistoryPage)

Result<HistoryQuery> read_history_query_json(std::string_view text) { return json::from_text<HistoryQuery>(text); }

std::string write_history_page_json(const HistoryPage& page) { return json::to_text(page); }

std::size_t history_query_field(std::string_view key) { return json::field_number<HistoryQuery>(key); }

}  // namespace velmora::history_store
