/*
 * Exercises Open on real files in temporary folders: what it creates, what it refuses, and how
 * several handles on one file behave together. Tests that need a small or failing schema pass
 * their own migration list; the others use the program's migrations. Results are read back through
 * Conn() with the QueryText and Column helpers, which return every value as text. The last two
 * tests run two threads, each with its own DB on the same path, so they meet at SQLite's file
 * locks and not at a shared mutex. Each thread writes only its own slot of errors, which is read
 * after the threads are joined.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "store/db.h"
#include "tests/support/temp_home.h"

namespace kelvanto::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Returns the first column of the first row, and counts a missing row as a test failure.
std::string QueryText(Database& db, std::string_view sql) {
  auto st = db.Prepare(sql);
  EXPECT_TRUE(st) << st.error().text();
  if (!st) return {};
  auto row = st->Step();
  EXPECT_TRUE(row && *row) << sql;
  return st->ColumnText(0);
}

std::vector<std::string> Column(Database& db, std::string_view sql) {
  std::vector<std::string> out;
  auto st = db.Prepare(sql);
  EXPECT_TRUE(st) << st.error().text();
  // The condition only guards against a failed Prepare, as st does not change inside the loop. The
  // loop ends through the break, after the last row or on an error.
  while (st) {
    auto row = st->Step();
    EXPECT_TRUE(row) << row.error().text();
    if (!row || !*row) break;
    out.push_back(st->ColumnText(0));
  }
  return out;
}

// Reads the session's token count and writes it back one higher.
Status AddOne(Database& db) {
  // The block finalizes the SELECT before the UPDATE runs. Nothing here guards the gap between the
  // two, so the caller must hold a write transaction: otherwise two connections could both read 7
  // and both write 8, losing one step.
  int64_t count = 0;
  {
    Statement st = KV_TRY(db.Prepare("SELECT token_count FROM sessions WHERE id = 's'"));
    if (!KV_TRY(st.Step())) return Err("no session");
    count = st.ColumnInt64(0);
  }
  return db.Run("UPDATE sessions SET token_count = ?1 WHERE id = 's'", count + 1);
}

// The mask keeps the nine read, write and execute bits and drops set-id and sticky bits, so the
// result can be compared exactly.
fs::perms Mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

TEST(OpenTest, CreatesFolderAndDatabaseWithPragmasAndSchema) {
  TempDir tmp;
  const fs::path path = tmp.path() / "user" / "nested" / "kelvanto.db";
  auto db = Open(path);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(db->path(), path.string());
  // Both missing folder levels must be open to the owner alone, not just the innermost one, and
  // the database file must be readable and writable by the owner only.
  EXPECT_EQ(Mode(path.parent_path()), fs::perms::owner_all);
  EXPECT_EQ(Mode(tmp.path() / "user"), fs::perms::owner_all);
  EXPECT_EQ(Mode(path), fs::perms::owner_read | fs::perms::owner_write);

  Database& conn = db->Conn();
  // WAL mode is stored in the file, but foreign_keys and busy_timeout belong to the connection, so
  // they have to be asked through the handle that Open returned.
  EXPECT_EQ(QueryText(conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(QueryText(conn, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(QueryText(conn, "PRAGMA busy_timeout"), "5000");
  // A new embedded migration makes this list longer, here and in the test with two handles opening
  // at once.
  EXPECT_EQ(Column(conn, "SELECT version FROM schema_version"),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  // The agent store's schema; the chat store's and the literature library's tables are
  // checked with those stores.
  EXPECT_EQ(Column(conn,
                   "SELECT name FROM sqlite_master WHERE type IN ('table', 'index')"
                   " AND name NOT LIKE 'sqlite_%' AND name NOT LIKE '%chat%'"
                   " AND name NOT LIKE '%literature%' ORDER BY name"),
            (std::vector<std::string>{"cron_runs", "idx_cron_runs_job", "idx_messages_session",
                                      "idx_pairings_status", "idx_sessions_agent",
                                      "idx_sessions_channel", "idx_sessions_status",
                                      "idx_sessions_updated", "messages", "pairings",
                                      "schema_version", "sessions"}));
  // Open's own definition of schema_version comes first and stays.
  EXPECT_EQ(QueryText(conn, "SELECT \"notnull\" FROM pragma_table_info('schema_version')"
                            " WHERE name = 'applied_at'"),
            "0");
  // Close fails while a statement is still open, so this also relies on the helpers having
  // finalized theirs on return.
  EXPECT_TRUE(db->Close());
}

TEST(OpenTest, ReopeningAppliesNothing) {
  TempDir tmp;
  const fs::path path = tmp.path() / "kelvanto.db";
  // A plain CREATE TABLE fails when run twice, so the second Open only succeeds if the
  // migration is not applied again.
  const std::vector<Migration> v1 = {{"001_t.sql", "CREATE TABLE t (v INTEGER);"}};
  {
    auto db = Open(path, v1);
    ASSERT_TRUE(db) << db.error().text();
  }
  {
    auto db = Open(path, v1);
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(Column(db->Conn(), "SELECT version FROM schema_version"),
              (std::vector<std::string>{"1"}));
  }
  // The program's own migrations: a second Open leaves nothing for Migrate to do.
  const fs::path real = tmp.path() / "real.db";
  // The temporary DB is destroyed at the end of this statement, so the file is closed again before
  // the next Open.
  ASSERT_TRUE(Open(real));
  auto db = Open(real);
  ASSERT_TRUE(db) << db.error().text();
  // Open does not report how many migrations it applied, so Migrate is called once more directly
  // to get the count.
  auto applied = Migrate(db->Conn(), EmbeddedMigrations());
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(*applied, 0);
}

TEST(OpenTest, FailedMigrationReturnsNoDatabaseAndKeepsEarlierVersions) {
  TempDir tmp;
  const fs::path path = tmp.path() / "kelvanto.db";
  const std::vector<Migration> list = {
      {"001_ok.sql", "CREATE TABLE one (v INTEGER);"},
      {"002_bad.sql", "CREATE TABLE two (v INTEGER); SELECT * FROM missing_table;"},
  };
  auto db = Open(path, list);
  ASSERT_FALSE(db);
  // The text is built in layers: Open adds "migration failed: ", Apply names the migration, and
  // the rest is SQLite's own message.
  EXPECT_EQ(db.error().text(),
            "migration failed: migration 002_bad.sql failed: no such table: missing_table");

  // Only 001 is passed this time, so the file opens and shows what the failed run left: version 1
  // recorded and no table "two", although its CREATE TABLE had succeeded.
  auto again = Open(path, std::span(list).first(1));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(Column(again->Conn(), "SELECT version FROM schema_version"),
            (std::vector<std::string>{"1"}));
  EXPECT_EQ(Column(again->Conn(), "SELECT name FROM sqlite_master WHERE name = 'two'"),
            std::vector<std::string>{});
}

TEST(OpenTest, FolderThatCannotBeCreatedIsReported) {
  TempDir tmp;
  // A regular file stands where a folder is needed, so no folder can be created below it.
  ASSERT_TRUE(base::WriteFile(tmp.path() / "file", "x"));
  auto db = Open(tmp.path() / "file" / "sub" / "kelvanto.db");
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().text().starts_with("create db directory: ")) << db.error().text();
}

TEST(OpenTest, FileThatIsNotADatabaseIsLeftUntouched) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(20240501);
  std::string random(8192, '\0');
  for (char& c : random) c = static_cast<char>(rng() & 0xff);
  // The explicit length 16 keeps the NUL that ends SQLite's magic string. With 4080 random bytes
  // after it the content is 4096 bytes long: it passes a look at the magic but not at the rest of
  // the header.
  std::string bad_header = std::string("SQLite format 3\0", 16) + random.substr(16, 4080);

  // A real database whose first page (the schema) is overwritten after its 100-byte header.
  std::string broken_schema;
  {
    TempDir tmp;
    const fs::path path = tmp.path() / "real.db";
    auto db = Database::OpenFile(path.string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('keep');"));
    ASSERT_TRUE(db->Close());
    auto bytes = base::ReadFile(path);
    ASSERT_TRUE(bytes);
    broken_schema = *bytes;
    // 100 + 3996 = 4096, one page of SQLite's default size. The replacement is as long as what it
    // replaces, so the file keeps its size and its valid header, and the damage appears only when
    // the schema is read.
    broken_schema.replace(100, 3996, random.substr(0, 3996));
  }

  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"text", "These are my notes, not a database.\n"},
      {"random bytes", random},
      {"database magic followed by garbage", bad_header},
      {"database with a broken schema page", broken_schema},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path path = tmp.path() / "kelvanto.db";
    ASSERT_TRUE(base::WriteFile(path, c.content));

    auto db = Open(path);
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().text().starts_with("open sqlite: ")) << db.error().text();

    auto after = base::ReadFile(path);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, c.content);
    // The folder must hold nothing else either: a refused file may not leave a "-wal", "-shm" or
    // "-journal" file beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"kelvanto.db"});
  }
}

TEST(OpenTest, ClosedDatabaseRefusesOperations) {
  TempDir tmp;
  auto db = Open(tmp.path() / "kelvanto.db");
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE(db->Close());
  // Close has cleared the connection's handle, so the operation must come back with an error and
  // not reach SQLite.
  auto count = db->CountTokens(Context::Background(), "s");
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().text(), "database is closed");
}

TEST(OpenTest, TwoHandlesOpeningANewFileAtOnceBothSucceed) {
  TempDir tmp;
  const fs::path path = tmp.path() / "kelvanto.db";
  std::latch start(2);
  std::string errors[2];
  std::vector<std::jthread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      // Both threads wait here, so that their Open calls overlap and both may read version 0
      // before either has applied anything. The check under the write lock in Apply must then skip
      // what the other has done.
      start.arrive_and_wait();
      auto db = Open(path);
      if (!db) errors[i] = db.error().text();
    });
  }
  // Destroying the jthreads joins them, so both error slots are final before they are read.
  threads.clear();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  auto db = Open(path);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(Column(db->Conn(), "SELECT version FROM schema_version"),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9"}));
}

TEST(OpenTest, ConcurrentWritersOnTwoHandlesWaitInsteadOfFailing) {
  TempDir tmp;
  const fs::path path = tmp.path() / "kelvanto.db";
  auto setup = Open(path);
  ASSERT_TRUE(setup) << setup.error().text();
  const Context ctx = Context::Background();
  SessionRow session;
  session.ID = "s";
  session.AgentID = "a";
  ASSERT_TRUE(setup->CreateSession(ctx, session));
  MessageRow msg;
  msg.SessionID = "s";
  msg.Role = "user";
  msg.Tokens = 1;

  constexpr int kRounds = 150;
  std::latch start(2);
  std::string errors[2];
  std::vector<std::jthread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      auto db = Open(path);
      if (!db) {
        errors[t] = db.error().text();
        // Counts down even on failure; otherwise the other thread would wait at the latch forever.
        start.count_down();
        return;
      }
      start.arrive_and_wait();
      for (int i = 0; i < kRounds && errors[t].empty(); ++i) {
        // One single-statement write and one two-statement transaction per round.
        if (auto s = db->AppendMessage(ctx, msg); !s) {
          errors[t] = s.error().text();
          break;
        }
        // A read-modify-write transaction: loses updates or fails busy unless the write
        // lock is taken when the transaction begins.
        auto lock = db->Lock();
        auto tx = Transaction::Begin(db->Conn());
        Status s = tx ? Ok() : Status(std::unexpected(tx.error()));
        // The second call must see the first one's uncommitted value, so a round raises the count
        // by exactly 2 or, on failure, by nothing.
        if (s) s = AddOne(db->Conn());
        if (s) s = AddOne(db->Conn());
        if (s) s = tx->Commit();
        if (!s) errors[t] = s.error().text();
      }
    });
  }
  threads.clear();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  auto tokens = setup->CountTokens(ctx, "s");
  ASSERT_TRUE(tokens) << tokens.error().text();
  // Two threads times 150 messages of 1 token make 300.
  EXPECT_EQ(*tokens, 2 * kRounds);
  auto stored = setup->GetSession(ctx, "s");
  ASSERT_TRUE(stored && *stored);
  // Two threads times 150 rounds times 2 steps make 600; a lower number would mean that one handle
  // overwrote the other's update.
  EXPECT_EQ((*stored)->TokenCount, 4 * kRounds);
}

}  // namespace
}  // namespace kelvanto::store
