#pragma once
// Conversation summaries for the session list and the bot's daily memory: the conversation is
// reduced to a transcript of its last real user messages and answers, the model writes a small
// JSON object, and an answer that is not JSON falls back to a local title. The entry points are
// Agent::SummarizeMessages and Session::SummarizeConversation.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "models/message.h"

namespace kelvanto::agent {

struct SessionSummary {
  std::string Title;
  std::string Desc;
  std::string DailyNote;
  bool operator==(const SessionSummary&) const = default;
};
// "title", "desc", "daily_note", always written.
void to_json(base::Json& j, const SessionSummary& s);

// The system prompt of the summary request.
std::string summaryPrompt();

// Real user messages and assistant answers without tool calls whose trimmed content is not
// empty, reduced to role and trimmed content; the last `limit` of them (below 1: 10).
std::vector<models::Message> summarizeCandidateMessages(const std::vector<models::Message>& messages, int limit);
// The numbered transcript, each content cut to 2000 characters, inside <transcript> tags.
std::string buildSummaryTranscript(const std::vector<models::Message>& candidates);

// Decodes the answer: the fenced form, then the text from the first "{" to the last "}", then
// the answer as it is; null gives an empty summary. Fields are trimmed.
Result<SessionSummary> parseSessionSummaryJSON(std::string_view text);
// Drops a leading "```json" or "```" and a trailing "```"; trimmed.
std::string stripJSONFence(std::string_view text);
// From the first "{" to the last "}", trimmed; "" when there is no such span.
std::string extractJSONObject(std::string_view text);
// Title: the last user message's first 30 characters (line breaks as blanks); description:
// "<n> 条消息"; none when no user message has text.
std::optional<SessionSummary> fallbackSessionSummary(const std::vector<models::Message>& messages);

}  // namespace kelvanto::agent
