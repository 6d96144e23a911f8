#include "store/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "store/cjk_tokenizer.h"

namespace kelvanto::store {
namespace {

// SQLite creates its files 0644; creating the file first gives it (and the journal files,
// which copy the main file's mode) the mode of every other data file. An existing file
// is never touched here.
void CreateMissingFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, base::kFileMode);
  if (fd >= 0) ::close(fd);
}

// Switching a new file to WAL needs it to itself. When another connection sets up the same
// file at that moment SQLite reports busy at once rather than calling the busy handler (it
// already holds a read lock), so keep trying for as long as the busy timeout would wait.
Status EnableWal(Database& db) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  while (true) {
    Status s = db.Exec("PRAGMA journal_mode=WAL");
    if (s || db.ErrorCode() != SQLITE_BUSY || Clock::now() >= deadline) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

Result<DB> Open(const std::filesystem::path& path) {
  std::vector<Migration> migrations = EmbeddedMigrations();
  return Open(path, migrations);
}

Result<DB> Open(const std::filesystem::path& path, std::span<const Migration> migrations) {
  if (path.has_parent_path()) {
    if (auto s = base::MkdirAll(path.parent_path(), base::kDirMode); !s) {
      return Wrap(s.error(), "create db directory");
    }
  }
  CreateMissingFile(path);

  auto opened = Database::OpenFile(path.string());
  if (!opened) return Wrap(opened.error(), "open sqlite");
  Database db = std::move(*opened);

  // Read the schema before any pragma or migration may write: a file that is not a
  // database is reported as a failed open and stays byte for byte as it was.
  if (auto s = db.Exec("SELECT count(*) FROM sqlite_master"); !s) {
    return Wrap(s.error(), "open sqlite");
  }
  if (auto s = EnableWal(db); !s) return Wrap(s.error(), "enable WAL");
  if (auto s = db.Exec("PRAGMA foreign_keys=ON"); !s) {
    return Wrap(s.error(), "enable foreign keys");
  }
  if (auto s = db.Exec("PRAGMA busy_timeout=5000"); !s) {
    return Wrap(s.error(), "set busy timeout");
  }
  // The literature tables are declared with it: before the migrations that create them.
  if (auto s = RegisterCjkTokenizer(db.handle()); !s) return std::unexpected(s.error());
  if (auto applied = Migrate(db, migrations); !applied) {
    return Wrap(applied.error(), "migration failed");
  }
  return DB(std::move(db), path.string());
}

Status DB::Close() {
  auto lock = Lock();
  return conn_.Close();
}

}  // namespace kelvanto::store
