#pragma once
// The records that pass through the agent's entry points: what a caller hands over for one
// turn, what a blocking turn returns, the event callback of a streaming turn, and the
// token-usage sink.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "models/message.h"
#include "models/message_step.h"
#include "models/turn_event.h"
#include "workspace/bot_context.h"

namespace kelvanto::agent {

using base::Json;

// The result of a blocking turn.
struct Response {
  std::string Content;
  std::vector<models::ToolCall> ToolCalls;
  int64_t TokensUsed = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  std::string Model;
  std::vector<models::ModelCall> ModelCalls;
  std::vector<models::MessageStep> Steps;  // the timeline ("thinking", "warning", "tool_call", "tool_result")
};
// "content", "toolCalls" (omitted when empty), "tokensUsed", "inputTokens", "outputTokens",
// "model", "modelCalls" and "steps" (both omitted when empty).
void to_json(Json& j, const Response& r);

// Receives the events of a streaming turn, typed; they become JSON only where they leave for
// the page. Called one event at a time.
using StreamEmitter = std::function<void(const models::TurnEvent& event)>;

// What a caller hands the agent for one turn.
struct ChatMessage {
  std::string Body;
  std::vector<models::MessagePart> Parts;
  std::string SessionKey;
  std::string Model;  // empty keeps the session's model
  std::shared_ptr<const workspace::BotContext> BotCtx;  // null keeps the session's
  std::vector<models::Message> HistoryMessages;        // seeds a new session only
  std::vector<std::string> AllowedMcpServers;
};

// A message from a messaging channel.
struct ChannelMessage {
  std::string Channel;
  std::string From;
  std::string Body;
};

// One turn's token usage.
struct TokenUsageRecord {
  std::string Provider;
  std::string Model;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  std::string SessionID;
  std::string RequestType;
  int64_t CallCount = 0;
};

// The sink of each turn's token usage. Report is called on the turn's thread and must not block.
class TokenRecorder {
 public:
  virtual ~TokenRecorder() = default;
  virtual void Report(const TokenUsageRecord& record) = 0;
};

}  // namespace kelvanto::agent
