#pragma once
// The chat store: the SQLite mirror of the user's bots, their channel bindings, chat
// sessions, every session's message index and statistics, code checkpoints and the progress
// of the mirror's rebuild. The files stay the primary store; only the bot and session lists
// are read back.
//
// Every method does nothing and reports success once the store is closed, or when the
// identifier it keys on is blank after trimming (readers then return an empty list).
// Database errors are returned as they are, after rolling back the method's transaction.
// One store may be used from several threads: each method takes the connection's lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "store/chat_records.h"
#include "store/db.h"

namespace kelvanto::store {

// The rebuild's progress row in "chat_migration_meta".
inline constexpr std::string_view kChatReindexMetaID = "chat-storage-reindex";

// The rows of one session for a rebuild; a part that could not be read from the files is
// left out and its rows stay as they are.
struct ChatReindexSession {
  ChatSessionRow session;
  std::optional<std::vector<ChatIndexedMessage>> messages;
  std::optional<ChatCodeState> code;
};
// Bots first: their sessions may follow in the same batch.
struct ChatReindexBatch {
  std::vector<ChatBotRow> bots;
  std::vector<ChatReindexSession> sessions;
};
// A row of a batch that could not be written ("upsert bot", the bot's id, the cause).
struct ChatReindexFailure {
  std::string what;
  std::string id;
  Error error;
};

class ChatStore {
 public:
  // Opens the database through Open (folder, pragmas, migrations); its error as it is.
  // `clock` stamps "now" (null: the system clock) and must outlive the store.
  static Result<std::unique_ptr<ChatStore>> OpenFile(const std::filesystem::path& path,
                                                     const base::Clock* clock = nullptr);
  ChatStore(DB db, const base::Clock* clock);
  ChatStore(const ChatStore&) = delete;
  ChatStore& operator=(const ChatStore&) = delete;

  const std::string& path() const { return path_; }

  // Inserts or replaces the bot and its channel bindings in one transaction. A soft-deleted
  // bot becomes active again; the first created_at stays. Two bindings of one channel fail
  // the whole upsert and leave the old rows.
  Status UpsertBot(const ChatBotRow& bot);
  // Marks the bot, then its sessions, deleted; nothing is removed.
  Status MarkBotDeleted(std::string_view bot_id);
  // Active bots, most recently active first. Avatars and agent types as stored.
  Result<std::vector<ChatBotRow>> ListActiveBots();

  Status UpsertSession(const ChatSessionRow& session);
  Status MarkSessionDeleted(std::string_view session_id);
  // The bot's active sessions, most recently updated first.
  Result<std::vector<ChatSessionRow>> ListActiveSessionsByBot(std::string_view bot_id);

  // Rewrites the session's message index and statistics row in one transaction. seq is the
  // message's position in the list; messages with a blank id are skipped but counted.
  Status ReplaceSessionMessages(std::string_view bot_id, std::string_view session_id,
                                const std::vector<ChatIndexedMessage>& messages);
  // Adds message number `seq` of the session's list to its index and statistics, as
  // ReplaceSessionMessages of the whole list would, when the index holds the list before it:
  // `before` indexed messages and none at `seq` or after. Otherwise nothing changes and the
  // answer is false (the caller rewrites the index). A blank id is never appended.
  Result<bool> AppendSessionMessage(std::string_view bot_id, std::string_view session_id, int64_t seq,
                                    int64_t before, const ChatIndexedMessage& message);
  // The count and newest time stamp of the session's indexed messages.
  Result<ChatIndexSummary> MessageIndexSummary(std::string_view session_id);

  // Mirrors the session's checkpoints in one transaction and drops those of the same bot
  // and session that the state no longer holds.
  Status SyncCheckpoints(std::string_view bot_id, std::string_view session_id,
                         const ChatCodeState& state);

  // Writes a rebuild's rows in one transaction: one commit for many sessions instead of
  // several per session. Each row goes under a savepoint of its own, so a row that fails
  // leaves the others; those failures are returned for logging. Rows with a blank id are
  // skipped. Only a failure of the transaction itself is an error.
  Result<std::vector<ChatReindexFailure>> WriteReindexBatch(const ChatReindexBatch& batch);

  Status SetMigrationMeta(std::string_view id, std::string_view phase, std::string_view status,
                          std::string_view details);

  // Closes the connection; later calls do nothing.
  Status Close();

 private:
  // The bodies of the writes, inside a transaction the caller holds, under the lock.
  Status upsertBot(Database& conn, const ChatBotRow& bot);
  Status upsertSession(Database& conn, const ChatSessionRow& session);
  Status replaceSessionMessages(Database& conn, std::string_view bot_id, std::string_view session_id,
                                const std::vector<ChatIndexedMessage>& messages);
  Status syncCheckpoints(Database& conn, std::string_view bot_id, std::string_view session_id,
                         const ChatCodeState& state);

  std::string NowText() const;
  int64_t NowMillis() const;

  DB db_;
  std::string path_;
  const base::Clock* clock_;
};

}  // namespace kelvanto::store
