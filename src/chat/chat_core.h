#pragma once
// What the chat data (bots, sessions, messages, output folders, running turns) needs from the
// rest of the application, and the state its parts share.
//
// Threads: safe from any thread. The dependencies are fixed at construction and called
// concurrently, so each must be callable from any thread; the shared parts guard
// themselves.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "chat/folder_delete.h"
#include "chat/message_store.h"
#include "chat/store_mirror.h"
#include "chat/turn_registry.h"
#include "config/config.h"
#include "secrets/store.h"

namespace kelvanto::chat {

// Every member may stay empty; the comment names what then happens.
struct ChatDeps {
  // The current user, read at every call (empty: "default.user" of the data folder).
  std::function<Result<std::string>()> current_user;
  // The live configuration (empty or null: the defaults).
  std::function<std::shared_ptr<const config::Config>()> config;
  // The secret store for channel credentials (empty or null: credentials stay in the file).
  std::function<std::shared_ptr<secrets::Store>()> secrets;
  // Times of profiles, sessions and messages (null: the system clock).
  const base::Clock* clock = nullptr;
  // User-interface events (empty: none are sent).
  std::function<void(std::string_view event, const base::Json& payload)> emit;
  // Opens a folder with the desktop's default handler (empty: xdg-open, not waited for).
  std::function<Status(const std::filesystem::path& path)> open_path;
  // Stops the background processes owned by "bot:session" (empty: nothing to stop).
  std::function<void(const std::string& owner, bool force)> stop_processes;
  // Forgets the agent's conversation under a key (empty: no agent).
  std::function<void(const std::string& key)> reset_agent_session;
  // Told as a bot is deleted, before its folder goes; returns once nothing of the bot's
  // outside the chat turns writes there any more (empty: nothing to tell).
  std::function<void(const std::string& bot_id)> bot_deleting;
  // Called before each entry of a deleted folder is removed in the background (empty: nothing;
  // tests hold the removal there).
  RemoveEntryHook remove_hook;
  // Histories longer than this are read a record at a time (0: kMessagesMaxBytes; tests
  // lower it).
  size_t messages_whole_text_max = 0;
};

class ChatCore {
 public:
  explicit ChatCore(ChatDeps deps);

  // The current user; "get user uuid: %w" when it cannot be read.
  Result<std::string> User() const;
  // The same without the wrapping.
  Result<std::string> RawUser() const;
  std::shared_ptr<const config::Config> Config() const;
  std::shared_ptr<secrets::Store> Secrets() const;
  base::SysTime Now() const;
  // The current time as RFC 3339 local text with whole seconds.
  std::string NowText() const;
  void Emit(std::string_view event, const base::Json& payload) const;
  Status OpenPath(const std::filesystem::path& path) const;
  void StopProcesses(const std::string& owner) const;
  void BotDeleting(const std::string& bot_id) const;
  void ResetAgentSession(const std::string& key) const;

  // Writes "bot.json" / "session.json", then mirrors the record into the chat store.
  Status SaveBot(const std::filesystem::path& dir, const BotConfig& cfg);
  Status SaveSession(const std::filesystem::path& dir, const ChatSessionConfig& cfg);

  TurnRegistry& registry() { return registry_; }
  SessionLocks& locks() { return locks_; }
  MessageStore& messageStore() { return messages_; }
  ChatStoreMirror& mirror() { return mirror_; }
  // Removes deleted folders in the background (folder_delete.h).
  FolderRemover& remover() { return remover_; }

 private:
  ChatDeps deps_;
  TurnRegistry registry_;
  SessionLocks locks_;
  MessageStore messages_;
  ChatStoreMirror mirror_;
  // Last: its worker stops and joins first when the core goes.
  FolderRemover remover_;
};

// Starts xdg-open on the path in the background and returns at once.
Status OpenWithDefaultHandler(const std::filesystem::path& path);

}  // namespace kelvanto::chat
