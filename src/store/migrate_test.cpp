/*
 * Checks how Migrate numbers, orders, skips and rolls back migrations, using in-memory databases
 * and hand-written lists. The Migrate tests share one pattern: open an empty database, call
 * Migrate on a list, then read schema_version and sqlite_master back to see what really ran. The
 * count Migrate returns is compared as well, so a migration that is skipped and one that runs
 * without being recorded both show up. No state passes from one test to the next.
 */
#include "store/migrate.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kelvanto::store {
namespace {

// Each call gives a separate, empty database, because SQLite keeps a ":memory:" database private
// to its connection and drops it when that connection closes.
Database MemoryDatabase() {
  auto db = Database::OpenFile(":memory:");
  EXPECT_TRUE(db) << db.error().text();
  return std::move(*db);
}

std::vector<int64_t> RecordedVersions(Database& db) {
  std::vector<int64_t> out;
  auto st = db.Prepare("SELECT version FROM schema_version ORDER BY version");
  EXPECT_TRUE(st) << st.error().text();
  while (true) {
    auto row = st->Step();
    EXPECT_TRUE(row);
    if (!row || !*row) break;
    out.push_back(st->ColumnInt64(0));
  }
  return out;
}

bool TableExists(Database& db, std::string_view name) {
  auto st = db.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->Bind(1, name));
  auto row = st->Step();
  return row && *row;
}

// The whole text before the first "_" must parse as a number. "12" has no "_" and is taken whole,
// while "7.sql" is also taken whole and fails at the dot. "_init.sql" leaves no digits at all, and
// "1a_init.sql" stops at the "a".
TEST(MigrateTest, VersionIsTheNumberBeforeTheFirstUnderscore) {
  struct Case {
    std::string_view name;
    std::optional<int64_t> version;
  };
  const Case cases[] = {
      {"001_init.sql", 1},
      {"010_more_tables.sql", 10},
      {"5_x_y.sql", 5},
      {"12", 12},
      {"readme.sql", std::nullopt},
      {"abc_1.sql", std::nullopt},
      {"_init.sql", std::nullopt},
      {"1a_init.sql", std::nullopt},
      {"7.sql", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MigrationVersion(c.name), c.version) << c.name;
}

// Uniqueness matters because Apply skips a version that is already recorded: of two files numbered
// 4, the second by name would never run and no error would say so.
TEST(MigrateTest, EmbeddedMigrationsAreNumberedUniquely) {
  std::vector<Migration> all = EmbeddedMigrations();
  ASSERT_FALSE(all.empty());
  std::set<int64_t> versions;
  bool has_init = false;
  for (const auto& m : all) {
    auto v = MigrationVersion(m.name);
    ASSERT_TRUE(v) << m.name;
    EXPECT_TRUE(versions.insert(*v).second) << "two migrations with version " << *v;
    EXPECT_FALSE(m.sql.empty()) << m.name;
    has_init = has_init || m.name == "001_init.sql";
  }
  EXPECT_TRUE(has_init);
}

TEST(MigrateTest, AppliesInNameOrderOnceEach) {
  Database db = MemoryDatabase();
  // Given out of order: 002 needs the table 001 creates; plain CREATE TABLE fails if rerun.
  const std::vector<Migration> list = {
      {"002_b.sql", "INSERT INTO a VALUES (2);"},
      {"notes.sql", "THIS IS NOT SQL"},
      {"001_a.sql", "CREATE TABLE a (v INTEGER);"},
  };
  // Sorting gives 001, 002, notes. The last has no version and is passed over before its text
  // reaches SQLite, so two migrations count as applied.
  auto first = Migrate(db, list);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, 2);
  EXPECT_EQ(RecordedVersions(db), (std::vector<int64_t>{1, 2}));

  auto again = Migrate(db, list);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(RecordedVersions(db), (std::vector<int64_t>{1, 2}));

  // A newer program brings one more file: only that one runs.
  std::vector<Migration> newer = list;
  newer.push_back({"003_c.sql", "CREATE TABLE c (v INTEGER);"});
  auto third = Migrate(db, newer);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(*third, 1);
  EXPECT_TRUE(TableExists(db, "c"));
}

// Only the maximum counts, not gaps below it. With 3 recorded, 001 and 002 are skipped although
// they have no rows of their own, so a new migration needs a number above those already applied.
TEST(MigrateTest, OnlyVersionsAboveTheRecordedMaximumRun) {
  Database db = MemoryDatabase();
  ASSERT_TRUE(db.Exec("CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at "
                      "DATETIME DEFAULT (datetime('now')));"
                      "INSERT INTO schema_version (version) VALUES (3);"));
  const std::vector<Migration> list = {
      {"001_a.sql", "CREATE TABLE a (v INTEGER);"}, {"002_b.sql", "CREATE TABLE b (v INTEGER);"},
      {"003_c.sql", "CREATE TABLE c (v INTEGER);"}, {"004_d.sql", "CREATE TABLE d (v INTEGER);"},
      {"005_e.sql", "CREATE TABLE e (v INTEGER);"},
  };
  auto applied = Migrate(db, list);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(*applied, 2);
  for (const char* skipped : {"a", "b", "c"}) EXPECT_FALSE(TableExists(db, skipped));
  EXPECT_TRUE(TableExists(db, "d"));
  EXPECT_TRUE(TableExists(db, "e"));
  EXPECT_EQ(RecordedVersions(db), (std::vector<int64_t>{3, 4, 5}));
}

TEST(MigrateTest, FailingMigrationRollsBackWholeAndStops) {
  Database db = MemoryDatabase();
  const std::vector<Migration> list = {
      {"001_ok.sql", "CREATE TABLE one (v INTEGER);"},
      // The first statements succeed before the bad one; none of them may survive.
      {"002_bad.sql",
       "CREATE TABLE two (v INTEGER); INSERT INTO one VALUES (1); CREATE TABLE oops ("},
      {"003_later.sql", "CREATE TABLE three (v INTEGER);"},
  };
  // 001 commits in its own transaction. 002 then fails at its third statement, Apply returns early
  // and the Transaction's destructor rolls back, and the error ends the loop before 003.
  auto r = Migrate(db, list);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("migration 002_bad.sql failed: "))
      << r.error().text();
  EXPECT_EQ(RecordedVersions(db), (std::vector<int64_t>{1}));
  EXPECT_TRUE(TableExists(db, "one"));
  EXPECT_FALSE(TableExists(db, "two"));
  EXPECT_FALSE(TableExists(db, "three"));
  // Table "one" belongs to the committed 001, so its existence says nothing about 002. The empty
  // count shows that 002's INSERT into it was undone too.
  auto st = db.Prepare("SELECT count(*) FROM one");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Step());
  EXPECT_EQ(st->ColumnInt64(0), 0);

  // Once the file is mended the next run carries on from version 1.
  std::vector<Migration> fixed = list;
  fixed[1].sql = "CREATE TABLE two (v INTEGER);";
  // The failed attempt left no row for version 2, so the recorded maximum is still 1 and both 002
  // and 003 run.
  auto next = Migrate(db, fixed);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(*next, 2);
  EXPECT_EQ(RecordedVersions(db), (std::vector<int64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace kelvanto::store
