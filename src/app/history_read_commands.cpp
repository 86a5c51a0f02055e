#include "app/command_tasks.h"
#include "app/history_commands.h"

// The local history's read commands. The short reads (one record, "any
// record?", the in-file list) run within the call under the application
// state lock, on the store's own connection. The four queries (page, ids,
// usage, character sum) can read many rows, so each runs as one blocking
// task with a read-only connection of its own and holds the lock only for
// the scope lookup before its statement and the check after it.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/record.h"
#include "common/json/value.h"
#include "history_store/history_queries.h"
#include "history_store/history_query_json.h"
#include "history_store/store_port.h"
#include "shell/reply.h"
#include "store/local_store_access.h"
#include "store/store_history.h"
#include "store/store_history_reads.h"

namespace velmora::app {
namespace {

Error session_changed() {
  return make_error(ErrorCode::invalid_argument, std::string(store::account_session_changed_code));
}

// Runs `work` on the LocalStore under the application state lock. A store
// slot without a LocalStore (only stand-ins fill it so) has no history
// database to read.
template <class T, class F>
Result<T> on_store(state::AppState& app_state, F&& work) {
  return app_state.with_store([&](state::StoreAccess& access) -> Result<T> {
    store::LocalStore* local = store::local_store_of(access);
    if (local == nullptr) {
      return make_error(ErrorCode::unavailable, std::string(store::history_query_unavailable_message));
    }
    return work(*local);
  });
}


// --- the blocking query tasks -------------------------------------------------

// The common steps: scope and login change counter under the lock; the
// statement on a reader of its own without the lock; then, under the lock
// again, the answer only while the counter and the storage key are those of
// the first lookup. The counter matters even when the login matches again: a
// sign-out and a new sign-in of the same account in between has raised it,
// and the result belongs to the session that ended.
template <class T, class Statement>
Result<T> run_history_query_task(state::App& app, const records::LoginState& expected_login, Statement&& statement) {
  auto& app_state = state::app_state(app);
  auto scope = on_store<store::HistoryQueryScope>(
      app_state, [&](store::LocalStore& local) { return store::history_query_scope(local, expected_login); });
  if (!scope.has_value()) return scope.error();

  Result<T> answer = [&]() -> Result<T> {
    auto reader = history_store::open_history_reader(scope.value().database);
    if (!reader.has_value()) return reader.error();
    return statement(reader.value(), scope.value().storage_key);
  }();  // the reader closes here, on every path
  if (!answer.has_value()) return answer.error();

  auto still_ours = on_store<bool>(app_state, [&](store::LocalStore& local) -> Result<bool> {
    if (local.login_generation != scope.value().login_generation) return session_changed();
    auto again = store::history_query_scope(local, expected_login);
    if (!again.has_value()) return again.error();
    if (again.value().storage_key != scope.value().storage_key) return session_changed();
    return true;
  });
  if (!still_ours.has_value()) return still_ours.error();
  return answer;
}

Result<history_store::HistoryPage> run_history_page_task(state::App& app, history_store::HistoryQuery query,
                                                         const records::LoginState& expected_login) {
  return run_history_query_task<history_store::HistoryPage>(
      app, expected_login, [&](history_store::HistoryDatabase& reader, const std::string& key) {
        return history_store::query_history_page(reader, key, std::move(query));
      });
}

Result<std::vector<std::string>> run_history_ids_task(state::App& app, history_store::HistoryQuery query,
                                                      const records::LoginState& expected_login) {
  return run_history_query_task<std::vector<std::string>>(
      app, expected_login, [&](history_store::HistoryDatabase& reader, const std::string& key) {
        return history_store::query_history_ids(reader, key, std::move(query));
      });
}

Result<history_store::LocalHistoryUsage> run_history_usage_task(state::App& app, const std::string& mode,
                                                                const records::LoginState& expected_login) {
  return run_history_query_task<history_store::LocalHistoryUsage>(
      app, expected_login, [&](history_store::HistoryDatabase& reader, const std::string& key) {
        return history_store::compute_history_usage(reader, key, mode);
      });
}

Result<std::int64_t> run_history_characters_task(state::App& app, std::int64_t start_ms, std::int64_t end_ms,
                                                 const records::LoginState& expected_login) {
  return run_history_query_task<std::int64_t>(
      app, expected_login, [&](history_store::HistoryDatabase& reader, const std::string& key) {
        return history_store::sum_history_characters(reader, key, start_ms, end_ms);
      });
}

// The page and the id list differ only in their task and its answer's form.
template <class Task>
void run_filtered_query(CommandCall& call, history_store::HistoryQuery query, records::LoginState expected_login,
                        Task task) {
  answer_from_blocking_pool(call, [task, query = std::move(query), login = std::move(expected_login)](
                                      state::App& app) mutable { return task(app, std::move(query), login); });
}

}  // namespace

void get_history_item_command(CommandCall& call, const std::string& id, const records::LoginState& expected_login) {
  settle(call.reply, on_store<std::string>(call.app_state(), [&](store::LocalStore& local) -> Result<std::string> {
           auto item = store::get_account_history_item(local, id, expected_login);
           if (!item.has_value()) return item.error();
           if (!item.value().has_value()) return std::string("null");
           return records::write_history_item_json(*item.value());
         }));
}

void has_local_history_command(CommandCall& call) {
  settle(call.reply, on_store<std::string>(call.app_state(), [](store::LocalStore& local) -> Result<std::string> {
           auto has = store::current_account_has_history(local);
           if (!has.has_value()) return has.error();
           return std::string(has.value() ? "true" : "false");
         }));
}

void list_history_command(CommandCall& call) {
  // Only the store file's own list: records in the history database are not
  // in it, and the list follows the current account (the store swaps it in
  // on every account change).
  settle(call.reply, on_store<std::string>(call.app_state(), [](store::LocalStore& local) -> Result<std::string> {
           return records::write_history_list_json(local.data.history);
         }));
}

void list_history_page_command(CommandCall& call, history_store::HistoryQuery query, records::LoginState expected_login) {
  run_filtered_query(call, std::move(query), std::move(expected_login), [](state::App& app, history_store::HistoryQuery query,
                              const records::LoginState& login) -> Result<std::string> {
    auto page = run_history_page_task(app, std::move(query), login);
    if (!page.has_value()) return page.error();
    return history_store::write_history_page_json(page.value());
  });
}

void list_history_ids_command(CommandCall& call, history_store::HistoryQuery query, records::LoginState expected_login) {
  run_filtered_query(call, std::move(query), std::move(expected_login), [](state::App& app, history_store::HistoryQuery query,
                              const records::LoginState& login) -> Result<std::string> {
    auto ids = run_history_ids_task(app, std::move(query), login);
    if (!ids.has_value()) return ids.error();
    return json::to_text(ids.value());
  });
}

void get_local_history_usage_command(CommandCall& call, std::string mode, records::LoginState expected_login) {
  answer_from_blocking_pool(call, [mode = std::move(mode), login = std::move(expected_login)](
                                      state::App& app) -> Result<std::string> {
    auto usage = run_history_usage_task(app, mode, login);
    if (!usage.has_value()) return usage.error();
    return history_store::write_local_history_usage_json(usage.value());
  });
}

void get_local_history_characters_command(CommandCall& call, std::int64_t start_ms, std::int64_t end_ms,
                                          records::LoginState expected_login) {
  answer_from_blocking_pool(call, [start_ms, end_ms, login = std::move(expected_login)](state::App& app) -> Result<std::string> {
    auto sum = run_history_characters_task(app, start_ms, end_ms, login);
    if (!sum.has_value()) return sum.error();
    return std::to_string(sum.value());
  });
}

}  // namespace velmora::app
