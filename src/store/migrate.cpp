#include "store/migrate.h"

#include <algorithm>
#include <charconv>

#include "generated/store_migrations.h"

namespace kelvanto::store {
namespace {

// Open creates the table itself so the version can be read before migration 001 runs;
// 001 repeats the definition (with "applied_at" NOT NULL) and then changes nothing.
constexpr std::string_view kCreateSchemaVersion =
    "CREATE TABLE IF NOT EXISTS schema_version ("
    " version INTEGER PRIMARY KEY,"
    " applied_at DATETIME DEFAULT (datetime('now')))";

Result<bool> VersionRecorded(Database& db, int64_t version) {
  Statement stmt = KV_TRY(db.Prepare("SELECT 1 FROM schema_version WHERE version = ?1"));
  KV_TRY(stmt.Bind(1, version));
  return stmt.Step();
}

// Applies one migration; Ok(false) when another connection recorded it meanwhile.
Result<bool> Apply(Database& db, const Migration& m, int64_t version) {
  Transaction tx = KV_TRY(Transaction::Begin(db));
  // The version read at the start may be stale when two handles open a new file at
  // once; under the write lock the other handle's work is visible, so skip it instead
  // of failing on the duplicate version row.
  if (KV_TRY(VersionRecorded(db, version))) return false;
  if (auto s = db.Exec(m.sql); !s) return Wrap(s.error(), "migration {} failed", m.name);
  KV_TRY(db.Run("INSERT INTO schema_version (version) VALUES (?1)", version));
  KV_TRY(tx.Commit());
  return true;
}

}  // namespace

std::vector<Migration> EmbeddedMigrations() {
  std::vector<Migration> out;
  for (const auto& f : store_migrations_all()) out.push_back({f.path, f.data});
  return out;
}

std::optional<int64_t> MigrationVersion(std::string_view name) {
  std::string_view digits = name.substr(0, name.find('_'));
  int64_t version = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return version;
}

int64_t CurrentSchemaVersion(Database& db) {
  auto stmt = db.Prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!stmt) return 0;
  auto row = stmt->Step();
  if (!row || !*row) return 0;
  return stmt->ColumnInt64(0);
}

Result<int> Migrate(Database& db, std::span<const Migration> migrations) {
  KV_TRY(db.Exec(kCreateSchemaVersion));
  const int64_t current = CurrentSchemaVersion(db);

  std::vector<Migration> sorted(migrations.begin(), migrations.end());
  std::ranges::sort(sorted, {}, &Migration::name);  // byte order of the names

  int applied = 0;
  for (const Migration& m : sorted) {
    std::optional<int64_t> version = MigrationVersion(m.name);
    if (!version || *version <= current) continue;
    if (KV_TRY(Apply(db, m, *version))) ++applied;
  }
  return applied;
}

}  // namespace kelvanto::store
