#pragma once
// The message history of a chat session: saving, the three loaders with paging, and
// deleting a message together with everything after it.
//
// Threads: safe from any thread. Saves and deletions of a session hold its session lock
// (Sessions::SessionLock); the message store below guards its own cache.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "chat/chat_core.h"
#include "chat/message_record.h"
#include "chat/sessions.h"
#include "chat/turns.h"

namespace kelvanto::chat {

inline constexpr int64_t kDefaultPageSize = 50;
inline constexpr int64_t kMaxPageSize = 200;

// What one page of history sent to the page may hold, well inside the bridge's frame cap.
inline constexpr size_t kPageByteBudget = 8u << 20;
// Appended to a text shortened for sending.
inline constexpr std::string_view kShortenedMark = "\n...[truncated]";

// Shortens the longest texts of the largest messages (content, reasoning, step contents and
// parameters), each with the mark, until the encoded page fits `budget` bytes. Every message
// stays in the page; the stored history is not changed.
void FitPageToBudget(std::vector<ChatMessageRecord>& page, size_t budget = kPageByteBudget);

class Messages {
 public:
  Messages(ChatCore& core, Turns& turns, Sessions& sessions) : core_(core), turns_(turns), sessions_(sessions) {}

  // Appends the record (id, timestamp, user and bot filled in) and returns it as saved; it is
  // on disk when this returns.
  Result<ChatMessageRecord> SaveChatMessage(std::string_view bot_id, std::string_view session_id,
                                            ChatMessageRecord record);
  // Every stored message; empty for a missing or damaged history. Fails only for an
  // identifier that cannot name a folder and for a history over a bound (kTooLarge), as do
  // the other loaders.
  Result<std::vector<ChatMessageRecord>> LoadChatMessages(std::string_view bot_id, std::string_view session_id);
  // The newest `limit` messages (0 or less: 50; at most 200), oldest first.
  Result<std::vector<ChatMessageRecord>> LoadRecentChatMessages(std::string_view bot_id, std::string_view session_id,
                                                                int64_t limit);
  // The page just before a message (by identifier, else by timestamp, else the newest page).
  Result<ChatMessagePage> LoadChatMessagesBefore(std::string_view bot_id, std::string_view session_id,
                                                 int64_t before_timestamp, std::string_view before_id, int64_t limit);
  // Stops the session's turn, removes the message and every later one, and forgets the
  // agent's conversation of the session so the next turn starts from the file.
  Status DeleteChatMessagesFrom(std::string_view bot_id, std::string_view session_id, std::string_view message_id);

 private:
  // Runs fn over the stored messages under the session's lock; nothing for empty
  // identifiers, an unreadable user or a missing or damaged file; the error of a file over
  // a bound.
  Status read(std::string_view bot_id, std::string_view session_id,
              const std::function<void(const std::vector<ChatMessageRecord>&)>& fn);
  // The same with the store's read chosen by fn, given the session's file.
  Status read(std::string_view bot_id, std::string_view session_id,
              const std::function<Status(MessageStore&, const std::filesystem::path&)>& fn);

  ChatCore& core_;
  Turns& turns_;
  Sessions& sessions_;
};

}  // namespace kelvanto::chat
