/*
 * Turns message records into the JSON text of a messages file, and JSON back into records. Writing
 * goes from to_json through EncodeMessageElement, which indents one record, to EncodeMessagesFile,
 * which joins them into the array; DecodeJson is the way back and names the same keys. The exact
 * bytes matter: the constants in message_layout.h match this indentation, and MessageStore::append
 * adds the same elements in place.
 */
#include "chat/message_record.h"

#include "base/json_write.h"
#include "base/text.h"

namespace kelvanto::chat {

void to_json(Json& j, const ChatMessageRecord& r) {
  j = Json::object();
  j["id"] = r.id;
  j["user_id"] = r.user_id;
  j["bot_id"] = r.bot_id;
  j["role"] = r.role;
  j["content"] = r.content;
  base::PutNonEmpty(j, "reasoningContent", r.reasoningContent);
  base::PutNonEmptyList(j, "parts", r.parts);
  j["timestamp"] = r.timestamp;
  base::PutNonZero(j, "startedAt", r.startedAt);
  base::PutNonZero(j, "completedAt", r.completedAt);
  base::PutNonZero(j, "durationMs", r.durationMs);
  base::PutNonEmpty(j, "model", r.model);
  base::PutNonEmptyList(j, "modelCalls", r.modelCalls);
  base::PutNonZero(j, "tokensUsed", r.tokensUsed);
  base::PutNonZero(j, "inputTokens", r.inputTokens);
  base::PutNonZero(j, "outputTokens", r.outputTokens);
  base::PutNonEmptyList(j, "steps", r.steps);
}

void to_json(Json& j, const ChatMessagePage& p) {
  j = Json::object();
  // Set before the loop, so a page without messages still carries a list.
  j["messages"] = Json::array();
  for (const ChatMessageRecord& r : p.messages) j["messages"].push_back(Json(r));
  j["hasMore"] = p.hasMore;
  j["cursor"] = p.cursor;
  base::PutNonEmpty(j, "damaged", p.damaged);
}

Status DecodeJson(const Json& j, ChatMessageRecord& r, std::string_view path) {
  base::ObjectDecoder d(j, path);
  d.Field("id", r.id)
      .Field("user_id", r.user_id)
      .Field("bot_id", r.bot_id)
      .Field("role", r.role)
      .Field("content", r.content)
      .Field("reasoningContent", r.reasoningContent)
      .Field("parts", r.parts)
      .Field("timestamp", r.timestamp)
      .Field("startedAt", r.startedAt)
      .Field("completedAt", r.completedAt)
      .Field("durationMs", r.durationMs)
      .Field("model", r.model)
      .Field("modelCalls", r.modelCalls)
      .Field("tokensUsed", r.tokensUsed)
      .Field("inputTokens", r.inputTokens)
      .Field("outputTokens", r.outputTokens)
      .Field("steps", r.steps);
  return d.Done();
}

std::string MessageCursor(const ChatMessageRecord& r) {
  // Either one is enough for a cursor: id "m1" at time 0 gives "0:m1". The id is trimmed for this
  // test only and written as it is.
  if (base::TrimSpace(r.id).empty() && r.timestamp == 0) return "";
  return std::to_string(r.timestamp) + ":" + r.id;
}

// The first line gets no indentation here, so the caller writes the two spaces before it.
std::string EncodeMessageElement(const ChatMessageRecord& record) {
  // Inside the array every line after the first is indented one level deeper. Strings hold
  // no raw line breaks in JSON, so every line break of the text starts a line.
  return base::ReplaceAll(base::DumpJson(Json(record), 2), "\n", "\n  ");
}

std::string EncodeMessagesFile(const std::vector<ChatMessageRecord>& records) {
  // This text does not open with kOwnHead, so the first message after it is saved by a rewrite,
  // not an append.
  if (records.empty()) return "[]";
  std::string out = "[\n  ";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ",\n  ";
    out += EncodeMessageElement(records[i]);
  }
  out += "\n]";
  return out;
}

}  // namespace kelvanto::chat
