#include "store/history_database_port.h"

#include "store/store_history.h"

namespace velmora::store {
namespace {

Error not_offered(const char* what) {
  return make_error(ErrorCode::unavailable, std::string(history_database_error_prefix) + what + " is not offered");
}

}  // namespace

Result<std::optional<records::HistoryItem>> HistoryDatabase::find_item(const std::string&, const std::string&) {
  return not_offered("reading a record");
}
Result<void> HistoryDatabase::upsert_item(const std::string&, const records::HistoryItem&) {
  return not_offered("saving a record");
}
Result<std::optional<HistoryDatabase::RemovedRefs>> HistoryDatabase::delete_items(
    const std::string&, const std::optional<std::vector<std::string>>&, std::optional<std::int64_t>) {
  return not_offered("deleting records");
}
Result<bool> HistoryDatabase::is_audio_file_referenced(const std::string&) {
  return not_offered("the audio file check");
}
// The history read commands ask this; a database without it has no history
// to query, as a store without a database has none.
Result<bool> HistoryDatabase::has_account_rows(const std::string&) {
  return make_error(ErrorCode::unavailable, std::string(history_query_unavailable_message));
}

}  // namespace velmora::store
