/*
 * Runs the connection, statement and transaction wrappers against real SQLite, with a fresh
 * in-memory database for each test so that no state carries over. Most tests create a small table
 * t, write through Run or a prepared statement, and read back through Step and the Column readers.
 * Statements and transactions are declared after their database, so they are destroyed before it.
 */
#include "store/sqlite.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kelvanto::store {
namespace {

// EXPECT is used because a gtest ASSERT needs a function returning void. Database is move-only, so
// it is moved out of the Result.
Database Memory() {
  auto db = Database::OpenFile(":memory:");
  EXPECT_TRUE(db) << db.error().text();
  return std::move(*db);
}

TEST(SqliteTest, BoundValuesRoundTripWithTheirTypes) {
  Database db = Memory();
  // The column has no declared type, so SQLite converts nothing and typeof reports how each value
  // was bound.
  ASSERT_TRUE(db.Exec("CREATE TABLE t (v)"));
  // The explicit length, 9, keeps the embedded NUL and what follows it; from the bare literal the
  // string would end after "a".
  const std::string text_with_nul("a\0b'\"; --", 9);
  const std::string blob_bytes("\x00\xff\x01", 3);
  ASSERT_TRUE(db.Run("INSERT INTO t VALUES (?1)", text_with_nul));
  ASSERT_TRUE(db.Run("INSERT INTO t VALUES (?1)", std::numeric_limits<int64_t>::min()));
  ASSERT_TRUE(db.Run("INSERT INTO t VALUES (?1)", 2.5));
  ASSERT_TRUE(db.Run("INSERT INTO t VALUES (?1)", Blob{blob_bytes}));
  // An empty string_view has a null data pointer, which sqlite3_bind_blob alone would store as
  // NULL.
  ASSERT_TRUE(db.Run("INSERT INTO t VALUES (?1)", Blob{}));
  ASSERT_TRUE(db.Run("INSERT INTO t VALUES (?1)", nullptr));
  ASSERT_TRUE(db.Run("INSERT INTO t VALUES (?1)", std::optional<int>()));
  ASSERT_TRUE(db.Run("INSERT INTO t VALUES (?1)", std::optional<int>(7)));
  ASSERT_TRUE(db.Run("INSERT INTO t VALUES (?1)", true));

  // Rows come back in insertion order, so after each push types.size() is the number of the insert
  // being checked. Row 7, the empty optional, is checked by its type alone.
  auto st = db.Prepare("SELECT typeof(v), v FROM t ORDER BY rowid");
  ASSERT_TRUE(st) << st.error().text();
  std::vector<std::string> types;
  while (auto row = st->Step()) {
    if (!*row) break;
    types.push_back(st->ColumnText(0));
    switch (types.size()) {
      case 1: EXPECT_EQ(st->ColumnText(1), text_with_nul); break;
      case 2: EXPECT_EQ(st->ColumnInt64(1), std::numeric_limits<int64_t>::min()); break;
      case 3: EXPECT_DOUBLE_EQ(st->ColumnDouble(1), 2.5); break;
      case 4: EXPECT_EQ(st->ColumnBlob(1), blob_bytes); break;
      case 5: EXPECT_EQ(st->ColumnBlob(1), ""); break;
      case 6:
        EXPECT_TRUE(st->ColumnIsNull(1));
        EXPECT_EQ(st->ColumnText(1), "");
        EXPECT_EQ(st->ColumnOptionalText(1), std::nullopt);
        break;
      case 8: EXPECT_EQ(st->ColumnInt64(1), 7); break;
      case 9: EXPECT_EQ(st->ColumnInt64(1), 1); break;
    }
  }
  // An empty blob stays a blob rather than turning into NULL.
  EXPECT_EQ(types, (std::vector<std::string>{"text", "integer", "real", "blob", "blob", "null",
                                              "null", "integer", "integer"}));
}

TEST(SqliteTest, ValuesAreNeverPartOfTheSqlText) {
  Database db = Memory();
  ASSERT_TRUE(db.Exec("CREATE TABLE t (v TEXT)"));
  // Pasted into the SQL, the quote and parenthesis would end the value and let a second statement
  // follow. Bound, the text must be stored whole and match itself in the WHERE clause.
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(db.Run("INSERT INTO t VALUES (?1)", hostile));
  auto st = db.Prepare("SELECT v FROM t WHERE v = ?1");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Bind(1, hostile));
  auto row = st->Step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(st->ColumnText(0), hostile);
}

TEST(SqliteTest, PrepareRefusesBadAndMultipleStatements) {
  Database db = Memory();
  auto bad = db.Prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("syntax error"), std::string::npos) << bad.error().text();

  auto two = db.Prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  // SQLite compiles blank text without an error but yields no statement, so Prepare has to report
  // the failure itself.
  EXPECT_FALSE(db.Prepare("   "));
  // A trailing semicolon and spaces are one statement.
  EXPECT_TRUE(db.Prepare("SELECT 1;  \n"));
}

TEST(SqliteTest, StatementRunsAgainAfterReset) {
  Database db = Memory();
  ASSERT_TRUE(db.Exec("CREATE TABLE t (v INTEGER)"));
  auto ins = db.Prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(ins);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(ins->Bind(1, i));
    ASSERT_TRUE(ins->Run());
    EXPECT_EQ(db.LastInsertId(), i);
    // SQLite refuses new bindings on a statement that was stepped and not reset, so the next
    // turn's Bind depends on this.
    ASSERT_TRUE(ins->Reset());
  }
  // The table holds 1, 2 and 3, so two rows match.
  ASSERT_TRUE(db.Run("UPDATE t SET v = v + 1 WHERE v >= ?1", 2));
  EXPECT_EQ(db.Changes(), 2);
}

TEST(SqliteTest, ConstraintAndStepErrorsCarryTheDatabaseMessage) {
  Database db = Memory();
  ASSERT_TRUE(db.Exec("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER NOT NULL)"));
  ASSERT_TRUE(db.Run("INSERT INTO t VALUES (?1, ?2)", "a", 1));
  auto dup = db.Run("INSERT INTO t VALUES (?1, ?2)", "a", 2);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: t.k");
  EXPECT_TRUE(is(dup.error(), ErrorKind::kExist));

  auto null = db.Run("INSERT INTO t VALUES (?1, ?2)", "b", nullptr);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().text(), "NOT NULL constraint failed: t.n");
  EXPECT_FALSE(is(null.error(), ErrorKind::kExist));
}

// count(*) yields one row even for an empty table. The local statement is finalized on return and
// leaves no read open on the connection.
int64_t Count(Database& db) {
  auto st = db.Prepare("SELECT count(*) FROM t");
  EXPECT_TRUE(st);
  auto row = st->Step();
  EXPECT_TRUE(row && *row);
  return st->ColumnInt64(0);
}

TEST(SqliteTest, TransactionRollsBackUnlessCommitted) {
  Database db = Memory();
  ASSERT_TRUE(db.Exec("CREATE TABLE t (v INTEGER)"));
  {
    auto tx = Transaction::Begin(db);
    ASSERT_TRUE(tx) << tx.error().text();
    ASSERT_TRUE(db.Run("INSERT INTO t VALUES (1)"));
  }  // dropped without commit
  EXPECT_EQ(Count(db), 0);
  {
    auto tx = Transaction::Begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.Run("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->Commit());
    EXPECT_FALSE(tx->Commit());  // finished: neither a second commit nor a rollback
    EXPECT_FALSE(tx->Rollback());
  }
  EXPECT_EQ(Count(db), 1);
  {
    auto tx = Transaction::Begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.Run("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->Rollback());
  }
  EXPECT_EQ(Count(db), 1);
  // The connection is usable for a new transaction afterwards.
  EXPECT_TRUE(Transaction::Begin(db));
}

TEST(SqliteTest, ClosedDatabaseReportsItInsteadOfCrashing) {
  Database db = Memory();
  ASSERT_TRUE(db.Close());
  EXPECT_FALSE(db.is_open());
  EXPECT_TRUE(db.Close());
  auto r = db.Exec("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "database is closed");
  EXPECT_FALSE(db.Prepare("SELECT 1"));
}

TEST(SqliteTest, CloseFailsWhileAStatementIsOpen) {
  Database db = Memory();
  auto st = db.Prepare("SELECT 1");
  ASSERT_TRUE(st);
  // The unfinalized statement makes the close fail, and the handle stays usable so that Close can
  // be called again later.
  auto closed = db.Close();
  EXPECT_FALSE(closed);
  EXPECT_TRUE(db.is_open());
  *st = Statement();  // finalize
  EXPECT_TRUE(db.Close());
}

}  // namespace
}  // namespace kelvanto::store
