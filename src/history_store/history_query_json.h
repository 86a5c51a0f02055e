#pragma once

// The JSON forms in which the history page and id list receive their filter
// (the `query` argument): HistoryQuery and its HistoryCursor, each as an
// object or as an array of its values in declaration order.
//
// HistoryQuery: five optional members ("mode", "query", "startMs", "endMs",
// "cursor"), each absent or null for none; other keys are skipped; a key
// given twice fails; the array form has exactly five elements. HistoryCursor:
// "sortTime" and "id", both required texts; the array form is two texts.
// The cursor's sortTime stays text here: the page query parses it, so a bad
// number fails the page, not the argument.

#include <cstddef>
#include <string_view>

#include "common/json/fwd.h"
#include "common/result.h"
#include "history_store/history_queries.h"

namespace velmora::history_store {

VELMORA_JSON_DECLARE(HistoryCursor)
VELMORA_JSON_DECLARE(HistoryQuery)
VELMORA_JSON_DECLARE(HistoryPage)

// One value (white space around it allowed); the error names the reason as
// the record reader words it ("invalid type: ..., expected struct HistoryQuery").
Result<HistoryQuery> read_history_query_json(std::string_view text);

// 1 to 5 for a member of HistoryQuery (compared byte for byte), 0 otherwise.
std::size_t history_query_field(std::string_view key);

}  // namespace velmora::history_store
