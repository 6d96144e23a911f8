#pragma once
// The message history of a chat session: saving, the three loaders with paging, and
// deleting a message together with everything after it.
//
// Threads: safe from any thread. Saves and deletions of a session hold its session lock
// (Sessions::SessionLock); the message store below guards its own cache.
#include <cstdint>
#include <functional>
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

// A part the page's read left out, read whole (Messages::LoadChatMessagePart).
using PartLoader = std::function<Result<models::MessagePart>(const ChatMessageRecord& message, size_t part)>;

// Makes the page fit `budget` bytes, every message kept. Parts (photos, files) that do not fit
// stay out: each keeps its type, media type, name, source path and action and carries the
// mark (kLeftOutKey). Texts (content, reasoning, step contents and parameters) are shortened
// with the mark only when they alone exceed the budget, longest of the largest messages first.
// The room left takes the parts back, the smallest first and, among equals, the newest; a
// part the read already left out (marked) comes back through `load` when given. The stored
// history is not changed; each part's bytes are measured once.
void FitPageToBudget(std::vector<ChatMessageRecord>& page, size_t budget = kPageByteBudget,
                     const PartLoader& load = nullptr);

// The parts a page's read leaves out undecoded: larger than this, a part is read only when
// the page has room for it.
inline constexpr size_t kPagePartMax = 64u << 10;

class Messages {
 public:
  Messages(ChatCore& core, Turns& turns, Sessions& sessions) : core_(core), turns_(turns), sessions_(sessions) {}

  // Appends the record (id, timestamp, user and bot filled in) and returns it as saved; it is
  // on disk when this returns.
  Result<ChatMessageRecord> SaveChatMessage(std::string_view bot_id, std::string_view session_id,
                                            ChatMessageRecord record);
  // Every stored message; empty for a missing history. Fails for an identifier that cannot
  // name a folder, for a history that cannot be read whole (unreadable, damaged: "parse
  // messages: ...") and for one over a bound (kTooLarge), as do the other loaders.
  Result<std::vector<ChatMessageRecord>> LoadChatMessages(std::string_view bot_id, std::string_view session_id);
  // Every stored message that reads, oldest first, and in "damaged" what did not, as the
  // scroll-back page says it: what a turn and its summary carry of a damaged history. Fails
  // as LoadChatMessages for anything but damage.
  Result<ChatMessagePage> LoadReadableChatMessages(std::string_view bot_id, std::string_view session_id);
  // The newest `limit` messages (0 or less: 50; at most 200), oldest first. Parts over
  // `part_max` come back marked, undecoded. Damage met on the way fails the read (the newest
  // page of LoadChatMessagesBefore then holds what reads).
  Result<std::vector<ChatMessageRecord>> LoadRecentChatMessages(std::string_view bot_id, std::string_view session_id,
                                                                int64_t limit, size_t part_max = kWholeParts);
  // The page just before a message (by identifier, else by timestamp, else the newest page),
  // among the messages that read; "damaged" says what did not. Parts over `part_max` may come
  // back marked, undecoded, as in LoadRecentChatMessages.
  Result<ChatMessagePage> LoadChatMessagesBefore(std::string_view bot_id, std::string_view session_id,
                                                 int64_t before_timestamp, std::string_view before_id, int64_t limit,
                                                 size_t part_max = kWholeParts);
  // Part `index` of the stored message with this identifier and timestamp, whole: what a page
  // left out (FitPageToBudget). "message %s not found" when no message has both; "message %s
  // has no part %d" for an index outside its parts.
  Result<models::MessagePart> LoadChatMessagePart(std::string_view bot_id, std::string_view session_id,
                                                  std::string_view message_id, int64_t timestamp, int64_t index);
  // Stops the session's turn, removes the message and every later one (MessageStore::CutFrom:
  // the messages kept are not read), and forgets the agent's conversation of the session so
  // the next turn starts from the file.
  Status DeleteChatMessagesFrom(std::string_view bot_id, std::string_view session_id, std::string_view message_id);

 private:
  // Runs fn, given the session's file, under the session's lock: nothing for empty
  // identifiers or an unreadable user; the store's errors as they are.
  Status read(std::string_view bot_id, std::string_view session_id,
              const std::function<Status(MessageStore&, const std::filesystem::path&)>& fn);

  ChatCore& core_;
  Turns& turns_;
  Sessions& sessions_;
};

}  // namespace kelvanto::chat
