#pragma once
// The chat store held for the current user, and everything the chat data does with it: the
// mirror writes after each file write (in modes "dual_write" and "sqlite"), the soft deletes,
// the bot and session lists read back from it, and its rebuild from the files.
//
// Mirror failures are logged and never reach the caller: the files are the primary store.
// Until a rebuild of the held store has finished (when "reindex_on_start" asked for one),
// the lists are read from the files.
//
// Threads: safe from any thread. The held store is swapped under a lock and used through
// a shared pointer, so a store replaced by a user switch stays valid for the calls still
// using it; one rebuild runs at a time.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "chat/bot_config.h"
#include "chat/message_record.h"
#include "chat/message_store.h"
#include "chat/session_config.h"
#include "config/config.h"
#include "store/chat_storage_mode.h"
#include "store/chat_store.h"

namespace kelvanto::chat {

class ChatStoreMirror {
 public:
  using ConfigFn = std::function<std::shared_ptr<const config::Config>()>;

  // `config` gives the live configuration at each call; `clock` (null: the system clock)
  // stamps the store's rows and must outlive the mirror.
  // `messages` (may be null: read the files directly) is how the rebuild reads histories
  // (MessageStore::Scan, without holding them); it must outlive the mirror.
  ChatStoreMirror(ConfigFn config, const base::Clock* clock, MessageStore* messages = nullptr);
  ChatStoreMirror(const ChatStoreMirror&) = delete;
  ChatStoreMirror& operator=(const ChatStoreMirror&) = delete;

  // ---- the held store ----
  // Opens the user's store ("kelvanto.db" in the user folder) and holds it in place of the
  // previous one, which is closed so no write of the new user reaches it. Nothing for a
  // blank user. A failure is logged ("chat store init failed") and leaves no store held.
  void Open(std::string_view user);
  // Closes and drops the held store (shutdown); stops a running rebuild first. A close
  // failure is logged ("close chat store failed").
  void Close();
  std::shared_ptr<store::ChatStore> Held() const;

  // ---- settings ----
  store::ChatStorageMode Mode() const;
  bool PreferredRead() const;
  // Whether the lists may be read from the held store now: it is the preferred source, a
  // store is held and no rebuild of it is pending.
  bool ReadsFromStore() const;

  // ---- mirror writes (modes "dual_write" and "sqlite" only) ----
  void SyncBot(const BotConfig& bot);
  void MarkBotDeleted(std::string_view bot_id);
  void SyncSession(const ChatSessionConfig& session);
  void MarkSessionDeleted(std::string_view session_id);
  // Rewrites the session's message index, then compares it with the list it was given.
  void SyncMessages(std::string_view bot_id, std::string_view session_id,
                    const std::vector<ChatMessageRecord>& messages);
  // After a message was appended to the history (the last of `messages`): indexes that one
  // message when the index holds the ones before it, else rewrites the index as SyncMessages.
  void SyncAppendedMessage(std::string_view bot_id, std::string_view session_id,
                           const std::vector<ChatMessageRecord>& messages);
  void SyncCodeState(std::string_view bot_id, std::string_view session_id, const store::ChatCodeState& state);

  // ---- reads ----
  // The store's active bots with their agent types normalised (special assistants left
  // out); nullopt when the lists must come from the files (not readable from the store, a
  // failed read, or no rows).
  std::optional<std::vector<BotConfig>> ListBots();
  std::optional<std::vector<ChatSessionConfig>> ListSessions(std::string_view bot_id);

  // ---- rebuild ----
  // Rebuilds the held store from the user's bot folders; see store_reindex.cpp. Only a
  // failure to list the bot folders is an error; nothing happens when the held store is not
  // this user's. One rebuild runs at a time: a second call
  // waits for the first. A rebuild whose store stops being held (a user switch, Close) ends
  // early.
  Status Reindex(std::string_view user);
  // Called by the rebuild between two steps of its read of a history (tests pause it there).
  void SetReadStepHook(std::function<void(const std::filesystem::path&)> hook) { readStepHook_ = std::move(hook); }

 private:
  struct Held_ {
    std::shared_ptr<store::ChatStore> store;
    std::string user;  // whose store it is
    bool reindexPending = false;
  };
  Status reindexHeld(std::string_view user, const std::shared_ptr<store::ChatStore>& held);
  // The message index of a history file; none when it is missing or unreadable, or when
  // `abandoned` answered true between two steps of its read.
  std::optional<std::vector<store::ChatIndexedMessage>> readIndexed(const std::filesystem::path& file,
                                                                    const std::function<bool()>& abandoned) const;
  // The store when mirror writes are due (mode and store), else null.
  std::shared_ptr<store::ChatStore> writeTarget() const;
  bool stillHeld(const std::shared_ptr<store::ChatStore>& s) const;

  ConfigFn config_;
  const base::Clock* clock_;
  MessageStore* messages_;
  std::function<void(const std::filesystem::path&)> readStepHook_;

  mutable std::mutex mu_;
  Held_ held_;

  std::mutex runMu_;  // one rebuild at a time
};

// The store's forms of the chat records.
store::ChatBotRow ToStoreRow(const BotConfig& bot);
store::ChatSessionRow ToStoreRow(const ChatSessionConfig& session);
std::vector<store::ChatIndexedMessage> ToIndexed(const std::vector<ChatMessageRecord>& messages);

}  // namespace kelvanto::chat
