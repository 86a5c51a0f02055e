#pragma once

// The thin RAII layer over the SQLite 3 C API that the history database
// uses: one connection with its prepared-statement cache, and a statement
// handle that is reset and unbound when it goes out of scope, so a cached
// statement never keeps a read transaction open between calls. Every
// SQLite failure becomes an Error whose message is history_error_prefix
// followed by SQLite's own description; nothing here throws.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velmora::history_store::detail {

Error history_db_error(std::string_view description);
Error history_json_error(std::string_view description);

class Statement;

class Connection {
 public:
  // flags are SQLite's open flags (read-write, create, read-only).
  static Result<std::unique_ptr<Connection>> open(const std::string& path, int flags);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() { return db_; }
  Error last_error() const;

  Result<void> execute(const char* sql);  // a batch without results
  // Through the cache: the statement is prepared once per text and reused.
  Result<Statement> cached(std::string_view sql);
  // Prepared for this call alone.
  Result<Statement> prepare(std::string_view sql);

  std::int64_t changes() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

enum class StepOutcome { invalid = 0, row, done };

// A statement in use. A cached one is only reset on destruction; an
// uncached one is finalized.
class Statement {
 public:
  Statement(Connection& connection, sqlite3_stmt* statement, bool owned)
      : connection_(&connection), statement_(statement), owned_(owned) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, std::optional<std::string_view> text);  // none binds NULL
  Result<void> bind_null(int index);
  Result<void> bind(const char* name, std::int64_t value);
  Result<void> bind(const char* name, std::string_view text);

  Result<StepOutcome> step();
  // Runs a statement that must return no row.
  Result<void> run();

  bool is_null(int column);
  // Strict column reads: a value of another storage class fails.
  Result<std::int64_t> column_int64(int column);
  Result<std::string_view> column_text(int column);  // valid UTF-8 required
  Result<std::optional<std::string_view>> column_optional_text(int column);

 private:
  Connection* connection_;
  sqlite3_stmt* statement_;
  bool owned_;
};

// BEGIN DEFERRED on construction (through begin()); ROLLBACK on destruction
// unless commit() succeeded. A failed rollback is ignored on purpose: the
// caller already reports the error that made it roll back.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

// The shared SELECT EXISTS(...) read: one row, column 0 read as a flag.
Result<bool> read_exists(Statement& statement);

}  // namespace velmora::history_store::detail
