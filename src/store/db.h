#pragma once
// The user's database: one SQLite file opened with write-ahead logging, foreign keys and a
// busy timeout, its schema brought up to date by the embedded migrations. Several owners
// (chat store, literature library) open the same file, each with its own DB.
//
// Also the agent store's operations on "sessions", "messages" and "pairings". Every
// operation takes the connection's lock, so one DB may be shared between threads; owners
// running their own queries through Conn() from several threads hold Lock() meanwhile.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/migrate.h"
#include "store/rows.h"
#include "store/sqlite.h"

namespace kelvanto::store {

class DB {
 public:
  DB(DB&&) noexcept = default;
  DB& operator=(DB&&) noexcept = default;

  Database& Conn() { return conn_; }
  const std::string& path() const { return path_; }
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(*mu_); }
  // Closes the connection; the close's error when it fails.
  Status Close();

  // Messages. Ties in created_at (same second) keep insertion order.
  Status AppendMessage(const Context& ctx, const MessageRow& msg);
  Result<std::vector<MessageRow>> GetMessages(const Context& ctx, std::string_view session_id,
                                              int64_t limit);
  // The newest `limit` messages, oldest first.
  Result<std::vector<MessageRow>> GetRecentMessages(const Context& ctx,
                                                    std::string_view session_id, int64_t limit);
  Status DeleteMessagesBefore(const Context& ctx, std::string_view session_id,
                              int64_t message_id);
  Result<int64_t> CountTokens(const Context& ctx, std::string_view session_id);

  // Pairings.
  Status CreatePairing(const Context& ctx, std::string_view channel, std::string_view peer,
                       std::string_view code);
  Result<std::optional<PairingRow>> GetPendingPairing(const Context& ctx,
                                                      std::string_view channel,
                                                      std::string_view code);
  Status ApprovePairing(const Context& ctx, int64_t pairing_id, std::string_view device_jwt);
  Status RejectPairing(const Context& ctx, int64_t pairing_id);
  Result<bool> IsPeerApproved(const Context& ctx, std::string_view channel,
                              std::string_view peer);
  Result<std::vector<PairingRow>> ListPairings(const Context& ctx, std::string_view channel,
                                               int64_t limit);

  // Sessions.
  Status CreateSession(const Context& ctx, const SessionRow& session);
  Result<std::optional<SessionRow>> GetSession(const Context& ctx, std::string_view session_id);
  Result<std::optional<SessionRow>> FindSession(const Context& ctx, std::string_view agent_id,
                                                std::string_view channel, std::string_view peer);
  Result<std::vector<SessionRow>> ListSessions(const Context& ctx, std::string_view agent_id,
                                               int64_t limit);
  Status UpdateSessionTokens(const Context& ctx, std::string_view session_id, int64_t tokens);
  Status ArchiveSession(const Context& ctx, std::string_view session_id);
  // Archives active sessions idle longer than the given minutes; returns how many.
  Result<int64_t> CleanupStaleSessions(const Context& ctx, int64_t idle_minutes);
  // Deletes sessions archived more than the given days ago, with their messages.
  Status PurgeArchivedSessions(const Context& ctx, int64_t days);

 private:
  friend Result<DB> Open(const std::filesystem::path&, std::span<const Migration>);
  DB(Database conn, std::string path)
      : conn_(std::move(conn)), path_(std::move(path)), mu_(std::make_unique<std::mutex>()) {}

  Database conn_;
  std::string path_;
  std::unique_ptr<std::mutex> mu_;
};

// Creates or opens the database at the path with the program's migrations applied.
// Errors: "create db directory: …", "open sqlite: …" (also for a file that is not a
// database, which is left untouched), "enable WAL: …", "enable foreign keys: …",
// "set busy timeout: …", "migration failed: …".
Result<DB> Open(const std::filesystem::path& path);
// The same with a given list of migrations.
Result<DB> Open(const std::filesystem::path& path, std::span<const Migration> migrations);

}  // namespace kelvanto::store
