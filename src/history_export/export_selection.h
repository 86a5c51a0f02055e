#pragma once

// The first step of a DOCX export: the records the user selected, checked
// against the login the web interface believes current and collected, under
// the application state lock, into owned entries in document order
// (oldest first). The login change counter read under the same hold lets the
// later steps tell whether anyone signed in or out meanwhile.
//
// Also the process-wide export slot: one export at a time, released by
// whoever holds it last, whatever the outcome.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "history_export/export_task.h"
#include "history_export/history_docx.h"
#include "records/history_item.h"
#include "store/local_store.h"
#include "records/login_state.h"

namespace velmora::state {
class AppState;
}

namespace velmora::history_export {

inline constexpr std::size_t export_max_ids = 10'000;
inline constexpr std::size_t export_max_id_bytes = 256;
inline constexpr std::uint64_t export_max_text_bytes = 20'971'520;
inline constexpr std::uint64_t export_max_breaks = 100'000;

inline constexpr std::string_view selection_invalid_text = "invalid selection size or ID";
inline constexpr std::string_view selection_stale_text = "selected records no longer exist in the current account";
inline constexpr std::string_view selection_duplicate_text = "duplicate stored ID";
inline constexpr std::string_view selection_mode_text = "unsupported history mode";
inline constexpr std::string_view export_session_changed_text = "stage=session ACCOUNT_SESSION_CHANGED";

// Each selected id is looked up once through the store's history gate; a
// record of another account is simply not found.
Result<std::vector<HistoryExportEntry>> collect_export_records_from_database(const std::vector<std::string>& ids,
                                                                             store::LocalStore& store);
// The in-file history, walked in list order.
Result<std::vector<HistoryExportEntry>> collect_export_records_from_list(
    const std::vector<records::HistoryItem>& history, const std::vector<std::string>& ids);
// "ACCOUNT_SESSION_CHANGED" before anything else is looked at.
Result<std::vector<HistoryExportEntry>> resolve_history_selection(store::LocalStore& store,
                                                                  const std::vector<std::string>& ids,
                                                                  const records::LoginState& expected_login);

struct HistoryExportSnapshot {
  std::vector<HistoryExportEntry> entries;
  std::uint64_t login_generation = 0;
};
// Takes the application state lock for the whole collection.
Result<HistoryExportSnapshot> take_history_export_snapshot(state::AppState& app_state,
                                                           const std::vector<std::string>& ids,
                                                           const records::LoginState& expected_login);

// The counter first, then the login; the caller holds the lock.
Result<void> check_export_session(const store::LocalStore& store, const records::LoginState& expected_login,
                                  std::uint64_t login_generation);
// check_export_session under the application state lock, then `then` within
// the same hold; what the writer task runs its two checks through.
ExportSessionCheck export_session_check(state::AppState& app_state, records::LoginState expected_login,
                                        std::uint64_t login_generation);

// The one export in progress. Taken by an atomic clear-to-set exchange;
// released by release() or when the holder goes away, so a dropped or
// failed task never leaves the slot taken.
class HistoryExportSlot {
 public:
  static std::optional<HistoryExportSlot> try_acquire();
  static bool in_progress();

  HistoryExportSlot(HistoryExportSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
  HistoryExportSlot& operator=(HistoryExportSlot&& other) noexcept;
  HistoryExportSlot(const HistoryExportSlot&) = delete;
  HistoryExportSlot& operator=(const HistoryExportSlot&) = delete;
  ~HistoryExportSlot() { release(); }
  void release();

 private:
  HistoryExportSlot() = default;
  bool held_ = false;
};

}  // namespace velmora::history_export
