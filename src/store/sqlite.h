#pragma once
// A thin RAII layer over the SQLite C API. Values always travel as bound parameters; SQL
// text is never assembled from values. A Database is one connection: use it from one thread
// at a time (owners that share one across threads lock around their calls).
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvanto::store {

// Bytes bound as a BLOB rather than TEXT.
struct Blob {
  std::string_view data;
};

class Statement;

inline constexpr int kBusyTimeoutMs = 5000;

class Database {
 public:
  Database() = default;
  ~Database();
  Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (creating when missing) the database file read-write, waiting up to
  // kBusyTimeoutMs for another connection's lock from the first statement on. SQLite reads
  // the file lazily, so a file that is not a database only fails at the first statement.
  static Result<Database> OpenFile(const std::string& path);

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Runs a batch of statements without parameters (schema, pragmas, BEGIN/COMMIT).
  Status Exec(std::string_view sql);
  // Compiles one statement; text after the first statement is an error.
  Result<Statement> Prepare(std::string_view sql);
  // Prepares, binds the arguments to ?1..?N and steps to the end (rows are discarded).
  template <class... Args>
  Status Run(std::string_view sql, const Args&... args);

  int64_t LastInsertId() const;
  // Rows changed by the latest INSERT, UPDATE or DELETE.
  int64_t Changes() const;

  // Closes the connection; the error of the close when it fails (it stays open then).
  Status Close();

  // The primary result code of the connection's latest failed call (SQLITE_BUSY, ...).
  int ErrorCode() const;

  // The connection's latest error as an Error (kExist for unique-constraint failures,
  // kCanceled for an interrupted statement).
  Error LastError() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1. Text and blobs are copied.
  Status Bind(int index, std::string_view text);
  Status Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
  Status Bind(int index, double value);
  Status Bind(int index, Blob blob);
  Status Bind(int index, std::nullptr_t);
  template <std::integral T>  // bool included: stored as 0 or 1
  Status Bind(int index, T value) {
    return BindInt64(index, static_cast<int64_t>(value));
  }
  template <class T>
  Status Bind(int index, const std::optional<T>& value) {
    return value ? Bind(index, *value) : Bind(index, nullptr);
  }
  // Binds the arguments to parameters 1..N in order.
  template <class... Args>
  Status BindAll(const Args&... args) {
    int index = 0;
    Status status = Ok();
    ((status ? void(status = Bind(++index, args)) : void()), ...);
    return status;
  }

  // Ok(true) when a row is ready, Ok(false) when the statement is done.
  Result<bool> Step();
  // Steps until done, discarding any rows.
  Status Run();
  // Rewinds the statement for another run; bindings stay unless cleared.
  Status Reset();
  Status ClearBindings();

  int ColumnCount() const;
  std::string ColumnName(int col) const;
  bool ColumnIsNull(int col) const;
  int64_t ColumnInt64(int col) const;
  double ColumnDouble(int col) const;
  // NULL reads as empty text.
  std::string ColumnText(int col) const;
  std::string ColumnBlob(int col) const;
  // NULL reads as nullopt.
  std::optional<std::string> ColumnOptionalText(int col) const;

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Status BindInt64(int index, int64_t value);
  Status Check(int rc) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

template <class... Args>
Status Database::Run(std::string_view sql, const Args&... args) {
  Statement stmt = KV_TRY(Prepare(sql));
  KV_TRY(stmt.BindAll(args...));
  return stmt.Run();
}

// A write transaction that rolls back unless committed. BEGIN IMMEDIATE takes the write
// lock up front, so a second connection waits on the busy timeout instead of failing on a
// read-to-write upgrade.
class Transaction {
 public:
  static Result<Transaction> Begin(Database& db);
  ~Transaction();
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Status Commit();
  Status Rollback();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;  // null once committed or rolled back
};

}  // namespace kelvanto::store
