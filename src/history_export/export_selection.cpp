/*
 * Turns selected history ids into owned export entries in document order, and guards the later
 * export steps with a login check and a single process-wide slot. The ids pass their own bounds
 * first; then records from either the database or the in-memory list go through one collector,
 * which keeps running totals, refuses bad records and sorts at the end. The snapshot does all this
 * inside one with_store call and reads the login generation there, so the number belongs to the
 * same state as the entries. The session check later compares that number, and the login, with the
 * store's current ones.
 */
#include "history_export/export_selection.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <tuple>
#include <unordered_set>

#include "history_store/history_database.h"
#include "state/app_state.h"
#include "store/local_store_access.h"
#include "store/store_accounts.h"
#include "store/store_history.h"

namespace velmora::history_export {

namespace {

Error selection_error(std::string_view text) { return make_error(ErrorCode::invalid_argument, std::string(text)); }

// The distinct selected ids, once the request's own bounds hold. The views
// point into `ids`, which outlives every collection.
Result<std::unordered_set<std::string_view>> distinct_selection(const std::vector<std::string>& ids) {
  // The limit applies to ids as sent, before repeats collapse: 10,001 copies of one id are refused
  // although they name a single record.
  if (ids.empty() || ids.size() > export_max_ids) return selection_error(selection_invalid_text);
  std::unordered_set<std::string_view> distinct;
  distinct.reserve(ids.size());
  for (const std::string& id : ids) {
    if (id.empty() || id.size() > export_max_id_bytes) return selection_error(selection_invalid_text);
    // A repeated id is dropped here without an error. The size of the set is therefore the number
    // of records that finish() expects.
    distinct.insert(id);
  }
  return distinct;
}

// Tabs and line breaks each cost markup in the document that the byte total does not show, so they
// have a limit of their own. CR and LF count separately: "a\r\nb" counts 2 although it makes one
// break.
std::uint64_t break_count(std::string_view text) {
  return static_cast<std::uint64_t>(std::count_if(text.begin(), text.end(),
                                                  [](char c) { return c == '\t' || c == '\n' || c == '\r'; }));
}

// Document order: dated records by their instant, whatever their offsets,
// then the undated ones; ties by id, byte for byte.
struct EntryOrder {
  // First key of the comparison: false sorts before true, so records without a readable time come
  // last. Their time fields stay 0, which leaves the id to decide among them.
  bool unparsed = false;
  std::int64_t instant_us = 0;
  std::uint32_t sub_microsecond_ns = 0;  // the history's time stops at microseconds
  std::string_view id;
  friend bool operator<(const EntryOrder& a, const EntryOrder& b) {
    return std::tie(a.unparsed, a.instant_us, a.sub_microsecond_ns, a.id) <
           std::tie(b.unparsed, b.instant_us, b.sub_microsecond_ns, b.id);
  }
};

// The returned id is a view into the entry, so the entry must stay where it is until the keys have
// been compared.
EntryOrder entry_order(const HistoryExportEntry& entry) {
  EntryOrder order;
  order.id = entry.id;
  std::string normalized(entry.created_at);
  // The history's own reading takes "T" or "t"; RFC 3339 also allows a space.
  if (normalized.size() > 10 && normalized[10] == ' ') normalized[10] = 'T';
  const std::int64_t us = history_store::history_sort_time_us(normalized);
  if (us == std::numeric_limits<std::int64_t>::min()) {
    order.unparsed = true;
    return order;
  }
  order.instant_us = us;
  // "YYYY-MM-DDTHH:MM:SS" is fixed width, so a fraction starts at 19; its
  // 7th to 9th digits are the nanoseconds below the microsecond.
  constexpr std::size_t fraction_at = 20;
  if (normalized.size() > fraction_at && normalized[fraction_at - 1] == '.') {
    std::uint32_t scale = 100;
    for (std::size_t at = fraction_at + 6; at < normalized.size() && at < fraction_at + 9; ++at, scale /= 10) {
      const char c = normalized[at];
      if (c < '0' || c > '9') break;
      order.sub_microsecond_ns += static_cast<std::uint32_t>(c - '0') * scale;
    }
  }
  return order;
}

// Takes the records one at a time and keeps the running totals, so an
// oversized selection stops at the first value that crosses a bound.
class SelectionCollector {
 public:
  // Keeps a reference to the set, which must outlive the collector. Both callers hold it in a
  // local declared before the collector.
  explicit SelectionCollector(const std::unordered_set<std::string_view>& selected) : selected_(selected) {
    entries_.reserve(selected.size());
    taken_.reserve(selected.size());
  }

  // Must be asked before take(), which does not test membership itself. finish() compares counts
  // only, so an unselected record could otherwise hide a missing one.
  bool selects(std::string_view id) const { return selected_.contains(id); }

  // The id is recorded first, so a second record with the same id fails the export instead of
  // appearing twice. Any failure here ends the whole selection; no record is dropped quietly.
  Result<void> take(const records::HistoryItem& item) {
    if (!taken_.insert(item.id).second) return selection_error(selection_duplicate_text);
    if (item.mode != "dictate" && item.mode != "quick" && item.mode != "rewrite" && item.mode != "translate") {
      return selection_error(selection_mode_text);
    }
    // Stands for an absent optional, which then adds nothing to either total. The target language
    // is counted although the entry built below does not carry it.
    const std::string_view none;
    const std::string_view counted[] = {item.source,
                                        item.result,
                                        item.created_at,
                                        item.target_language ? std::string_view(*item.target_language) : none,
                                        item.error ? std::string_view(*item.error) : none,
                                        item.failure_code ? std::string_view(*item.failure_code) : none};
    for (std::string_view value : counted) {
      // The builtin returns true when the sum wraps, so a wrapped, small total cannot slip under
      // the limit tested below.
      if (__builtin_add_overflow(bytes_, static_cast<std::uint64_t>(value.size()), &bytes_)) {
        return selection_error("text size overflow");
      }
      if (__builtin_add_overflow(breaks_, break_count(value), &breaks_)) return selection_error("layout size overflow");
      // The totals cover the whole selection and are tested after each field. Exactly 20,971,520
      // bytes still pass; one more fails.
      if (bytes_ > export_max_text_bytes || breaks_ > export_max_breaks) {
        return selection_error("selection exceeds resource limit: bytes=" + std::to_string(bytes_) +
                               " breaks=" + std::to_string(breaks_));
      }
    }
    entries_.push_back(HistoryExportEntry{item.id, item.created_at, item.mode, item.source, item.result, item.error,
                                          item.failure_code, item.audio_save_failed});
    return {};
  }

  // Each taken id is selected and taken once, so equal counts mean that every record was found; 3
  // distinct ids with 2 records taken is a stale selection. Moves the entries out, so it must be
  // the last call.
  Result<std::vector<HistoryExportEntry>> finish() {
    if (taken_.size() != selected_.size()) return selection_error(selection_stale_text);
    if (entries_.size() < 2) return std::move(entries_);
    // Sorts small keys paired with indexes, so each entry is moved once rather than at every step
    // of the sort.
    std::vector<std::pair<EntryOrder, std::size_t>> order;
    order.reserve(entries_.size());
    for (std::size_t index = 0; index < entries_.size(); ++index) order.emplace_back(entry_order(entries_[index]), index);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<HistoryExportEntry> sorted;
    sorted.reserve(entries_.size());
    // Moving an entry can invalidate the id view in its key. That is harmless only because the
    // sort is over and the keys are not read again.
    for (const auto& [key, index] : order) sorted.push_back(std::move(entries_[index]));
    return sorted;
  }

 private:
  const std::unordered_set<std::string_view>& selected_;
  // Owns its ids, because a record from the database lives for just one turn of the caller's loop.
  std::unordered_set<std::string> taken_;
  std::vector<HistoryExportEntry> entries_;
  std::uint64_t bytes_ = 0;
  std::uint64_t breaks_ = 0;
};

std::atomic<bool> export_in_progress{false};

}  // namespace

// The set is walked in no fixed order; the sort in finish() makes the result independent of it. A
// failed lookup ends the collection, while a missing record is skipped and shows up as a count
// mismatch.
Result<std::vector<HistoryExportEntry>> collect_export_records_from_database(const std::vector<std::string>& ids,
                                                                             store::LocalStore& store) {
  auto selected = distinct_selection(ids);
  if (!selected.has_value()) return selected.error();
  SelectionCollector collector(selected.value());
  for (std::string_view id : selected.value()) {
    auto found = store::find_history_item(store, std::string(id));
    if (!found.has_value()) return found.error();
    if (!found.value().has_value()) continue;
    const records::HistoryItem& item = *found.value();
    // A stored record whose own id is not the one asked for is not taken;
    // the count at the end then reports the selection as stale.
    if (!collector.selects(item.id)) continue;
    if (auto taken = collector.take(item); !taken.has_value()) return taken.error();
  }
  return collector.finish();
}

// Walks on after the last selected record has been found, so a second stored record with the same
// id is still caught as a duplicate.
Result<std::vector<HistoryExportEntry>> collect_export_records_from_list(
    const std::vector<records::HistoryItem>& history, const std::vector<std::string>& ids) {
  auto selected = distinct_selection(ids);
  if (!selected.has_value()) return selected.error();
  SelectionCollector collector(selected.value());
  for (const records::HistoryItem& item : history) {
    if (!collector.selects(item.id)) continue;
    if (auto taken = collector.take(item); !taken.has_value()) return taken.error();
  }
  return collector.finish();
}

Result<std::vector<HistoryExportEntry>> resolve_history_selection(store::LocalStore& store,
                                                                  const std::vector<std::string>& ids,
                                                                  const records::LoginState& expected_login) {
  if (!store::matches_current_login(store, expected_login)) {
    return make_error(ErrorCode::invalid_argument, std::string(store::account_session_changed_code));
  }
  // Only one source is consulted: with a history database, an id missing there is not looked for
  // in the in-memory list.
  if (store.has_history_database()) return collect_export_records_from_database(ids, store);
  return collect_export_records_from_list(store.data.history, ids);
}

Result<HistoryExportSnapshot> take_history_export_snapshot(state::AppState& app_state,
                                                           const std::vector<std::string>& ids,
                                                           const records::LoginState& expected_login) {
  return app_state.with_store([&](state::StoreAccess& access) -> Result<HistoryExportSnapshot> {
    store::LocalStore* local = store::local_store_of(access);
    // Only stand-ins fill the slot without a LocalStore; they hold no history.
    if (local == nullptr) {
      return make_error(ErrorCode::unavailable, std::string(store::history_query_unavailable_message));
    }
    auto entries = resolve_history_selection(*local, ids, expected_login);
    if (!entries.has_value()) return entries.error();
    return HistoryExportSnapshot{std::move(entries).value(), local->login_generation};
  });
}

Result<void> check_export_session(const store::LocalStore& store, const records::LoginState& expected_login,
                                  std::uint64_t login_generation) {
  // The counter covers a sign-out followed by a sign-in as the same user, which comparing the
  // login alone could let pass.
  if (store.login_generation != login_generation || !store::matches_current_login(store, expected_login)) {
    return make_error(ErrorCode::invalid_argument, std::string(export_session_changed_text));
  }
  return {};
}

// The returned function refers to app_state and must not outlive it; the expected login is stored
// inside the function.
ExportSessionCheck export_session_check(state::AppState& app_state, records::LoginState expected_login,
                                        std::uint64_t login_generation) {
  return [&app_state, expected_login = std::move(expected_login),
          login_generation](const std::function<Result<void>()>& then) -> Result<void> {
    return app_state.with_store([&](state::StoreAccess& access) -> Result<void> {
      const store::LocalStore* local = store::local_store_of(access);
      if (local == nullptr) return make_error(ErrorCode::invalid_argument, std::string(export_session_changed_text));
      if (auto checked = check_export_session(*local, expected_login, login_generation); !checked.has_value()) {
        return checked;
      }
      return then();
    });
  };
}

std::optional<HistoryExportSlot> HistoryExportSlot::try_acquire() {
  bool expected = false;
  // Test and set are one atomic step, so two callers cannot both find the slot free. The loser
  // gets nullopt at once instead of waiting.
  if (!export_in_progress.compare_exchange_strong(expected, true)) return std::nullopt;
  HistoryExportSlot slot;
  slot.held_ = true;
  // Moving into the optional clears held_ in the local, so the local's destructor does not free
  // the slot just taken.
  return slot;
}

// The answer can be out of date as soon as it is returned; only try_acquire() decides who gets the
// slot.
bool HistoryExportSlot::in_progress() { return export_in_progress.load(); }

HistoryExportSlot& HistoryExportSlot::operator=(HistoryExportSlot&& other) noexcept {
  // Without this test a self-move would release the slot that the object holds.
  if (this != &other) {
    release();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

void HistoryExportSlot::release() {
  // Only the holder may clear the flag. A moved-from or already released object would otherwise
  // free a slot that another export has taken since.
  if (!held_) return;
  held_ = false;
  export_in_progress.store(false);
}

}  // namespace velmora::history_export
