/*
 * Turns SQLite calls into Result values for the history database. A Connection opens the file and
 * hands out Statements, either from its cache or owned by the handle; values are bound, rows
 * stepped and columns read through that handle, whose destructor resets or finalizes it. A
 * Transaction rolls back on destruction unless its commit succeeded. Statements and Transactions
 * keep a plain pointer to their Connection, so they must be gone before it is.
 */
#include "history_store/connection.h"

#include <sqlite3.h>

#include <string>

#include "common/text.h"
#include "history_store/history_database.h"

namespace velmora::history_store::detail {

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

Error history_db_error(std::string_view description) {
  return make_error(ErrorCode::io_failed, std::string(history_error_prefix) + std::string(description));
}

// Differs from history_db_error in its code: the column readers use invalid_argument when SQLite
// delivered a value but its type or encoding is wrong.
Error history_json_error(std::string_view description) {
  return make_error(ErrorCode::invalid_argument, std::string(history_error_prefix) + std::string(description));
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite normally returns a handle even when opening fails, and that handle holds the message
    // and still has to be closed. It is null only when memory ran out, so the text then comes from
    // the code.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return history_db_error(message);
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  // Cached statements go first; sqlite3_close_v2 would otherwise keep the connection alive until
  // the last of them is finalized.
  for (auto& [text, statement] : cache_) sqlite3_finalize(statement);
  sqlite3_close_v2(db_);
}

Error Connection::last_error() const { return history_db_error(sqlite3_errmsg(db_)); }

Result<void> Connection::execute(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // The message is allocated by SQLite, so it is copied before sqlite3_free releases it.
    std::string text = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return history_db_error(text);
  }
  return {};
}

// The key is the exact text, so a difference in spacing makes a second entry. Handles for the same
// text share one sqlite3_stmt: let the first go out of scope before asking again, or they disturb
// each other's bindings and position.
Result<Statement> Connection::cached(std::string_view sql) {
  std::string key(sql);
  if (auto found = cache_.find(key); found != cache_.end()) return Statement(*this, found->second, false);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                         nullptr) != SQLITE_OK) {
    return last_error();
  }
  cache_.emplace(std::move(key), statement);
  return Statement(*this, statement, false);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
    return last_error();
  }
  return Statement(*this, statement, true);
}

// Counts the rows of the latest INSERT, UPDATE or DELETE; a SELECT in between does not reset it.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), statement_(other.statement_), owned_(other.owned_) {
  // Leaves the source empty so that its destructor does nothing and the statement is released
  // once.
  other.statement_ = nullptr;
}

Statement::~Statement() {
  if (statement_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(statement_);
  } else {
    sqlite3_reset(statement_);
    // A reset keeps bound values, so they are cleared separately; the next user of the cached
    // statement would otherwise inherit them.
    sqlite3_clear_bindings(statement_);
  }
}

// Parameter indexes start at 1, and binding must come before the first step.
Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) return connection_->last_error();
  return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away after the
  // call.
  if (sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return connection_->last_error();
  }
  return {};
}

Result<void> Statement::bind(int index, std::optional<std::string_view> text) {
  return text.has_value() ? bind(index, *text) : bind_null(index);
}

Result<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(statement_, index) != SQLITE_OK) return connection_->last_error();
  return {};
}

Result<void> Statement::bind(const char* name, std::int64_t value) {
  // The name includes its prefix, as in ":id". As real indexes start at 1, 0 means the statement
  // has no such parameter.
  const int index = sqlite3_bind_parameter_index(statement_, name);
  if (index == 0) return history_db_error(std::string("unknown parameter ") + name);
  return bind(index, value);
}

Result<void> Statement::bind(const char* name, std::string_view text) {
  const int index = sqlite3_bind_parameter_index(statement_, name);
  if (index == 0) return history_db_error(std::string("unknown parameter ") + name);
  return bind(index, text);
}

Result<StepOutcome> Statement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return StepOutcome::row;
  if (rc == SQLITE_DONE) return StepOutcome::done;
  return connection_->last_error();
}

Result<void> Statement::run() {
  auto outcome = step();
  if (!outcome.has_value()) return outcome.error();
  // A row here, as from an INSERT with RETURNING, counts as an error even though the statement has
  // already begun to run.
  if (outcome.value() == StepOutcome::row) return history_db_error("Execute returned results");
  return {};
}

bool Statement::is_null(int column) { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

Result<std::int64_t> Statement::column_int64(int column) {
  const int type = sqlite3_column_type(statement_, column);
  // SQLite would convert silently, reading the text "12" as 12 and "abc" as 0, so the storage
  // class is tested before the read.
  if (type != SQLITE_INTEGER) {
    return history_json_error(std::string("Invalid column type ") + storage_class_name(type) + " at index: " +
                              std::to_string(column));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
}

Result<std::string_view> Statement::column_text(int column) {
  const int type = sqlite3_column_type(statement_, column);
  if (type != SQLITE_TEXT) {
    return history_json_error(std::string("Invalid column type ") + storage_class_name(type) + " at index: " +
                              std::to_string(column));
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  // The view points into SQLite's memory and ends with the next step or reset, or with the handle;
  // copy it to keep it. The length is asked for after the text, so it fits the UTF-8 form.
  std::string_view view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  if (!text::is_valid_utf8(view)) return history_json_error("invalid utf-8 sequence in column " + std::to_string(column));
  return view;
}

Result<std::optional<std::string_view>> Statement::column_optional_text(int column) {
  // NULL is sorted out first because column_text rejects it as a wrong type.
  if (is_null(column)) return std::optional<std::string_view>();
  auto text = column_text(column);
  if (!text.has_value()) return text.error();
  return std::optional<std::string_view>(text.value());
}

Result<Transaction> Transaction::begin(Connection& connection) {
  // DEFERRED takes no lock yet; the first read or write does, so a busy database can show up later
  // than here.
  auto begun = connection.execute("BEGIN DEFERRED");
  if (!begun.has_value()) return begun.error();
  return Transaction(connection);
}

Transaction::~Transaction() {
  if (connection_ != nullptr) (void)connection_->execute("ROLLBACK");
}

Result<void> Transaction::commit() {
  auto committed = connection_->execute("COMMIT");
  if (!committed.has_value()) return committed.error();
  // Cleared only after success, so a failed COMMIT is still rolled back by the destructor. A
  // second commit on the same object is not allowed, as the pointer is then null.
  connection_ = nullptr;
  return {};
}

Result<bool> read_exists(Statement& statement) {
  auto outcome = statement.step();
  if (!outcome.has_value()) return outcome.error();
  // SELECT EXISTS yields one row even when nothing matches, holding 0 or 1, so a missing row is an
  // error and not false.
  if (outcome.value() != StepOutcome::row) return history_db_error("Query returned no rows");
  auto flag = statement.column_int64(0);
  if (!flag.has_value()) return flag.error();
  return flag.value() != 0;
}

}  // namespace velmora::history_store::detail
