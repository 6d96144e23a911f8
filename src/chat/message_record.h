#pragma once
// The stored messages of a chat session ("messages.json": a JSON array of records, oldest
// first) and the page the user interface loads them in.
//
// Threads: plain records; a value is not shared between threads while it changes.
#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "models/message.h"
#include "models/message_step.h"

namespace kelvanto::chat {

using base::Json;

// One entry of an assistant reply's timeline (shared with the live turn's steps).
using ChatMessageStep = models::MessageStep;

struct ChatMessageRecord {
  std::string id;
  std::string user_id;
  std::string bot_id;
  std::string role;  // "user" or "assistant"
  std::string content;
  std::string reasoningContent;
  std::vector<models::MessagePart> parts;
  int64_t timestamp = 0;  // Unix milliseconds
  int64_t startedAt = 0;
  int64_t completedAt = 0;
  int64_t durationMs = 0;
  std::string model;
  std::vector<models::ModelCall> modelCalls;
  int64_t tokensUsed = 0;
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
  std::vector<ChatMessageStep> steps;
};

struct ChatMessagePage {
  std::vector<ChatMessageRecord> messages;
  bool hasMore = false;
  std::string cursor;
  // Set when the history holds damage: what could not be read (the page holds what could).
  std::string damaged;
};

// Keys in the file's order, the optional ones left out when empty.
void to_json(Json& j, const ChatMessageRecord& r);
void to_json(Json& j, const ChatMessagePage& p);  // "messages" is never null
Status DecodeJson(const Json& j, ChatMessageRecord& r, std::string_view path);

// "timestamp:id" of a message; empty when its trimmed id is empty and its timestamp 0.
std::string MessageCursor(const ChatMessageRecord& r);

// The file text of a history: "[]" when empty, else the array written with a two-space
// indent and no final line break.
std::string EncodeMessagesFile(const std::vector<ChatMessageRecord>& records);
// One record as it stands inside that array, from its opening brace to its closing one.
std::string EncodeMessageElement(const ChatMessageRecord& record);

// Decode every part whole.
inline constexpr size_t kWholeParts = static_cast<size_t>(-1);
// The key of a part's "meta" that marks a part whose contents stayed out of a page: the page
// fetches it whole (LoadChatMessagePart) to show it or send it again. Its value is the size in
// bytes of what was left out.
inline constexpr std::string_view kLeftOutKey = "leftOut";

// The records of a file text. Fast for large histories; the same rules as DecodeJson.
// Errors read like the JSON reader's ("... into field timestamp of type int64"). A part whose
// texts ("text", "url", "base64") hold more than `part_max` bytes is not decoded: only what
// names it (type, media type, name, source path, action) is kept, with the mark above.
Result<std::vector<ChatMessageRecord>> DecodeMessagesText(std::string_view text, size_t part_max = kWholeParts);

}  // namespace kelvanto::chat
