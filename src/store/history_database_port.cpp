#include "store/history_database_port.h"

namespace velmora::store {
namespace {

Error not_offered(const char* what) {
  return make_error(ErrorCode::unavailable, std::string(history_database_error_prefix) + what + " is not offered");
}

}  // namespace

Result<std::optional<state::HistoryItem>> HistoryDatabase::find_item(const std::string&, const std::string&) {
  return not_offered("reading a record");
}
Result<void> HistoryDatabase::upsert_item(const std::string&, const state::HistoryItem&) {
  return not_offered("saving a record");
}
Result<std::optional<HistoryDatabase::RemovedRefs>> HistoryDatabase::delete_items(
    const std::string&, const std::optional<std::vector<std::string>>&, std::optional<std::int64_t>) {
  return not_offered("deleting records");
}
Result<bool> HistoryDatabase::is_audio_file_referenced(const std::string&) {
  return not_offered("the audio file check");
}

}  // namespace velmora::store
