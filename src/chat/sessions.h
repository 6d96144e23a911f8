#pragma once
// The chat sessions of a bot: create, list, edit and delete them, and the settings a turn
// reads and writes (counters, name lock, MCP selection, model).
//
// Threads: safe from any thread. Every read-modify-write of a session's "session.json" holds
// that session's lock (SessionLock), which the messages and output folders share, so
// concurrent changes of one session never lose each other's fields.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "chat/bots.h"
#include "chat/chat_core.h"
#include "chat/folder_delete.h"
#include "chat/session_config.h"
#include "chat/turns.h"

namespace kelvanto::chat {

class Sessions {
 public:
  Sessions(ChatCore& core, Turns& turns, Bots& bots) : core_(core), turns_(turns), bots_(bots) {}

  Result<ChatSessionConfig> CreateChatSession(const CreateSessionParams& p);
  // Newest change first; an empty list for an empty identifier or a bot without sessions.
  // Fails only for an identifier that cannot name a folder.
  Result<std::vector<ChatSessionConfig>> ListChatSessions(std::string_view bot_id);
  // Stops the session's turn first; the output folder stays. The session's folder is moved
  // aside in one step and removed in the background (folder_delete.h), so a kill or a quit
  // in between leaves the session wholly gone; the next start removes what is left.
  Status DeleteChatSession(std::string_view bot_id, std::string_view session_id);
  Result<ChatSessionConfig> UpdateChatSession(const UpdateSessionParams& p);
  Status UpdateSessionMcps(std::string_view bot_id, std::string_view session_id, const std::vector<std::string>& keys);
  Result<ChatSessionConfig> UpdateSessionModel(std::string_view bot_id, std::string_view session_id,
                                               std::string_view model);
  Status UpdateSessionScrollPos(std::string_view bot_id, std::string_view session_id, double pos);
  Status IncrementSessionStats(std::string_view bot_id, std::string_view session_id, int64_t tokens, int64_t replies);
  Result<bool> IsSessionNameLocked(std::string_view bot_id, std::string_view session_id);

  // The model a turn of the session runs with; stored in the session when it differs.
  std::string ResolveSessionModelForTurn(std::string_view bot_id, std::string_view session_id,
                                         std::string_view requested);
  // Every discoverable MCP service for an ordinary assistant bot; none for code bots,
  // special assistants and managed code projects.
  std::vector<std::string> DefaultMcpServersForNewSession(std::string_view bot_id, bool managed_project);
  // "sessions:refresh" with "botID" and "sessionID" when both are given.
  void EmitSessionsRefresh(std::string_view bot_id, std::string_view session_id) const;

  // A session record read under the session's lock, changed and written back.
  struct Loaded {
    std::string user;
    std::filesystem::path dir;
    ChatSessionConfig cfg;
  };
  // Checks both identifiers ("bot_id and session_id are required" when one is empty), reads
  // the user and the record: "session not found: %w", "unmarshal session config: %w".
  Result<Loaded> LoadForUpdate(std::string_view bot_id, std::string_view session_id,
                               std::string_view read_error = "session not found");
  std::mutex& SessionLock(std::string_view bot_id, std::string_view session_id);

 private:
  // Rewrites one listed session under its lock when the rule changes it; the file is read
  // again so keys the listing did not hold stay.
  void rewriteListed(const std::string& user, std::string_view bot_id, ChatSessionConfig& listed,
                     const std::function<bool(ChatSessionConfig&)>& rule, std::string_view failure);
  // The listing of the sessions the chat store gave, in its order: the MCP and output-folder
  // rules applied and written back as in the listing from the files.
  std::vector<ChatSessionConfig> listStored(std::string_view bot, std::vector<ChatSessionConfig> sessions);
  void normalizeSchedulePrimarySession(const std::string& user, std::string_view bot_id,
                                       std::vector<ChatSessionConfig>& sessions);

  ChatCore& core_;
  Turns& turns_;
  Bots& bots_;
};

// Both identifiers of a session call, checked: the bot's trimmed, the session's as given.
// Empty ones pass (the callers answer them); others that cannot name a folder fail.
Result<std::string> CheckSessionIDs(std::string_view bot_id, std::string_view session_id);

}  // namespace kelvanto::chat
