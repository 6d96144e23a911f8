/*
 * Wraps SQLite's C handles in owning types and turns its result codes into Result and Status
 * values. Database owns the connection and makes Statements, which are bound, stepped and then
 * read column by column; Transaction borrows a Database, so that Database must stay in place while
 * the transaction lives. Errors take their text and kind from the connection's most recent call,
 * so they have to be built before anything else runs on it. A closed or moved-from Database has a
 * null handle, and Exec and Prepare answer that with an error.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

#include "base/ignore.h"
#include "base/text.h"

namespace kelvanto::store {
namespace {

// Needs extended codes: the primary code is SQLITE_CONSTRAINT for every constraint, so a duplicate
// key could not be told from a foreign key failure, which stays generic here.
ErrorKind KindOf(int extended_code) {
  switch (extended_code) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return ErrorKind::kExist;
    case SQLITE_INTERRUPT:
      return ErrorKind::kCanceled;
    default:
      return ErrorKind::kGeneric;
  }
}

Error ErrorFrom(sqlite3* db, int rc) {
  if (db == nullptr) return Error(sqlite3_errstr(rc));
  return Error(sqlite3_errmsg(db), KindOf(sqlite3_extended_errcode(db)));
}

Error ClosedError() { return Error("database is closed"); }

}  // namespace

// ---- Database ----

Database::~Database() {
  // Unlike sqlite3_close, the v2 call accepts open statements and frees the connection once the
  // last one is finalized, so a Statement may be destroyed after its Database.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Result<Database> Database::OpenFile(const std::string& path) {
  sqlite3* db = nullptr;
  // FULLMUTEX serializes single SQLite calls only. A sequence such as an insert followed by
  // LastInsertId still needs the owner's lock.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = db != nullptr ? Error(sqlite3_errmsg(db)) : Error(sqlite3_errstr(rc));
    // SQLite usually hands out a handle even when opening fails, and it must be closed. The error
    // is built first because the message belongs to that handle; closing null does nothing.
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  // From here on sqlite3_errcode, and with it ErrorCode(), also gives extended values, such as
  // SQLITE_CONSTRAINT_UNIQUE.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return Database(db);
}

// Runs all statements in the text in order and drops any rows. It stops at the first failure, and
// what ran before stays in effect unless a surrounding transaction is rolled back.
Status Database::Exec(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(ClosedError());
  std::string text(sql);  // sqlite3_exec wants a terminated string
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return Ok();
  Error err(message != nullptr ? message : sqlite3_errstr(rc),
            KindOf(sqlite3_extended_errcode(db_)));
  sqlite3_free(message);
  return std::unexpected(std::move(err));
}

Result<Statement> Database::Prepare(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(ClosedError());
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(ErrorFrom(db_, rc));
  // Owned before the checks below, so that their early returns finalize the statement.
  Statement result(stmt, db_);
  // Blank text or a lone comment compiles without error to a null statement.
  if (stmt == nullptr) return Err("empty statement");
  // The tail is what SQLite did not compile. "SELECT 1; " leaves a space and passes; "SELECT 1;
  // SELECT 2" leaves " SELECT 2" and is refused, as that part would otherwise be ignored silently.
  std::string_view rest(tail, sql.data() + sql.size() - tail);
  if (!base::TrimSpace(rest).empty()) return Err("more than one statement in: {}", sql);
  return result;
}

int64_t Database::LastInsertId() const {
  return db_ != nullptr ? sqlite3_last_insert_rowid(db_) : 0;
}

int64_t Database::Changes() const { return db_ != nullptr ? sqlite3_changes64(db_) : 0; }

Status Database::Close() {
  if (db_ == nullptr) return Ok();
  // Fails as busy while statements are open. The handle is then kept, so Close can be called again
  // once they are finalized.
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return std::unexpected(ErrorFrom(db_, rc));
  db_ = nullptr;
  return Ok();
}

int Database::ErrorCode() const { return db_ != nullptr ? sqlite3_errcode(db_) : SQLITE_MISUSE; }

Error Database::LastError() const {
  if (db_ == nullptr) return ClosedError();
  return ErrorFrom(db_, sqlite3_errcode(db_));
}

// ---- Statement ----

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
  }
  return *this;
}

Status Statement::Check(int rc) const {
  if (rc == SQLITE_OK) return Ok();
  return std::unexpected(ErrorFrom(db_, rc));
}

// Parameters count from 1, while columns count from 0. SQLITE_TRANSIENT makes SQLite copy the
// bytes, so the text need not outlive this call.
Status Statement::Bind(int index, std::string_view text) {
  return Check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8));
}

Status Statement::Bind(int index, double value) {
  return Check(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::Bind(int index, Blob blob) {
  // A zero-length blob must still be a blob, not NULL, so never pass a null pointer.
  static const char kEmpty = 0;
  const char* data = blob.data.data() != nullptr ? blob.data.data() : &kEmpty;
  return Check(sqlite3_bind_blob64(stmt_, index, data, blob.data.size(), SQLITE_TRANSIENT));
}

Status Statement::Bind(int index, std::nullptr_t) { return Check(sqlite3_bind_null(stmt_, index)); }

Status Statement::BindInt64(int index, int64_t value) {
  return Check(sqlite3_bind_int64(stmt_, index, value));
}

Result<bool> Statement::Step() {
  if (stmt_ == nullptr) return std::unexpected(ClosedError());
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(ErrorFrom(db_, rc));
}

// Steps to the end because a statement that returns rows is not finished after its first Step; the
// rows are dropped.
Status Statement::Run() {
  while (KV_TRY(Step())) {
  }
  return Ok();
}

// Returns the error of the last Step again if that failed. Bindings survive a reset; ClearBindings
// sets them to NULL.
Status Statement::Reset() { return Check(sqlite3_reset(stmt_)); }

Status Statement::ClearBindings() { return Check(sqlite3_clear_bindings(stmt_)); }

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

std::string Statement::ColumnName(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name != nullptr ? name : "";
}

bool Statement::ColumnIsNull(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

int64_t Statement::ColumnInt64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::ColumnDouble(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::ColumnText(int col) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (text == nullptr) return {};
  // The size is asked after the text, since that call may convert the value and change its length.
  // Using it keeps NUL bytes inside the text.
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string Statement::ColumnBlob(int col) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  // SQLite gives a null pointer for a zero-length blob as well as for NULL, so both become an
  // empty string; ColumnIsNull tells them apart.
  if (data == nullptr) return {};
  return std::string(data, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Statement::ColumnOptionalText(int col) const {
  if (ColumnIsNull(col)) return std::nullopt;
  return ColumnText(col);
}

// ---- Transaction ----

Result<Transaction> Transaction::Begin(Database& db) {
  // IMMEDIATE takes the write lock now, waiting up to the busy timeout. A plain BEGIN would take
  // it at the first write, where a transaction that has already read can fail as busy without
  // waiting.
  KV_TRY(db.Exec("BEGIN IMMEDIATE"));
  return Transaction(&db);
}

Transaction::~Transaction() {
  // Some failures (disk full, I/O) end the transaction inside SQLite already.
  if (db_ != nullptr && db_->is_open() && sqlite3_get_autocommit(db_->handle()) == 0) {
    base::IgnoreError(db_->Exec("ROLLBACK"), "sqlite rollback failed");
  }
}

Status Transaction::Commit() {
  if (db_ == nullptr) return Err("transaction already finished");
  KV_TRY(db_->Exec("COMMIT"));  // on failure the destructor still rolls back
  // A null pointer marks the transaction as finished, so the destructor does nothing.
  db_ = nullptr;
  return Ok();
}

Status Transaction::Rollback() {
  if (db_ == nullptr) return Err("transaction already finished");
  // Cleared before the ROLLBACK, so the transaction counts as finished even if that fails and the
  // destructor does not try again.
  Database* db = std::exchange(db_, nullptr);
  // Nonzero means that no transaction is open any more because SQLite has ended it itself; there
  // is nothing left to undo, which counts as success.
  if (sqlite3_get_autocommit(db->handle()) != 0) return Ok();
  return db->Exec("ROLLBACK");
}

}  // namespace kelvanto::store
