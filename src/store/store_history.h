#pragma once

// The store as the gate to the current account's history: each operation
// works on the account current at that moment, on the history database under
// the account's history storage key, or, while no database is attached, on
// the document's `history` list (with snapshot and rollback). The caller
// holds the store lock.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "store/history_database_port.h"
#include "store/local_store.h"
#include "records/login_state.h"

namespace velmora::store {

inline constexpr std::string_view account_session_changed_code = "ACCOUNT_SESSION_CHANGED";
inline constexpr std::string_view history_query_unavailable_message = "历史查询不可用";
inline constexpr std::string_view history_item_missing_message = "历史记录不存在";
inline constexpr std::string_view history_item_finished_message = "这条记录已处理完成";

using RemovedHistoryRefs = HistoryDatabase::RemovedRefs;

// The seam form of a reader that gives the smallest int64 for an unparsable time.
std::function<std::optional<std::int64_t>(std::string_view)> history_time_from_sort_time(
    std::int64_t (*sort_time_us)(std::string_view));

Result<std::optional<records::HistoryItem>> find_history_item(LocalStore& store, const std::string& id);
// `is_new`: the item goes to the front (replacing every item with its id);
// otherwise the first item with its id is replaced in place.
Result<void> save_history_item(LocalStore& store, const records::HistoryItem& item, bool is_new);
// A finished or failed dictation's record: counted, a zero duration dropped,
// not saved again when identical to the newest; returns the in-file list.
Result<std::vector<records::HistoryItem>> store_dictation_history(LocalStore& store, records::HistoryItem item);
Result<RemovedHistoryRefs> delete_history_items(LocalStore& store, const std::optional<std::vector<std::string>>& ids);
// Nothing when the account changed since `audio_key` was taken, when history
// is kept without limit or not kept, or when nothing was old enough.
Result<std::optional<RemovedHistoryRefs>> purge_expired_history(LocalStore& store, std::int64_t now_unix_ms,
                                                                const std::optional<std::string>& audio_key);
Result<std::string> assign_history_retry_request(LocalStore& store, const std::string& id);
Result<void> clear_history_retry_request(LocalStore& store, const std::string& id, const std::string& request_id);
inline constexpr std::string_view recording_identity_invalid_message = "原录音身份无效";
inline constexpr std::string_view relink_item_missing_message = "历史记录已不存在";
inline constexpr std::string_view relink_refused_message = "原录音身份不允许修改";

// After a record's audio was written: none when the record is gone.
Result<std::optional<records::HistoryItem>> update_history_item_audio(LocalStore& store, const std::string& id,
                                                                    const records::HistoryAudio& audio);
struct RetriedHistory {
  records::HistoryItem item;
  std::vector<records::HistoryItem> in_file_history;
};
Result<RetriedHistory> apply_history_retry_result(LocalStore& store, const std::string& id, const std::string& source,
                                                  const std::string& result, const std::string& generation_id);
Result<records::HistoryItem> relink_history_recording(LocalStore& store, const std::string& id,
                                                    const std::string& utterance_id, const std::string& session_id);
Result<bool> history_refers_to_audio_file(LocalStore& store, const std::string& file_name);

struct HistoryQueryScope {
  std::filesystem::path database;
  std::string storage_key;
  std::uint64_t login_generation = 0;
  friend bool operator==(const HistoryQueryScope&, const HistoryQueryScope&) = default;
};
// Taken before a long query leaves the lock; compared again afterwards.
Result<HistoryQueryScope> history_query_scope(const LocalStore& store, const records::LoginState& expected_login);
bool history_query_scope_still_holds(const LocalStore& store, const HistoryQueryScope& scope);

}  // namespace velmora::store
