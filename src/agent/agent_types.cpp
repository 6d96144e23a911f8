#include "agent/agent_types.h"

#include "base/json_write.h"

namespace kelvanto::agent {
using base::PutNonEmpty;
using base::PutNonEmptyList;

void to_json(Json& j, const Step& s) {
  j = Json::object();
  j["type"] = s.Type;
  PutNonEmpty(j, "content", s.Content);
  PutNonEmpty(j, "phase", s.Phase);
  if (!s.Meta.is_null() && !s.Meta.empty()) j["meta"] = s.Meta;
  PutNonEmpty(j, "toolName", s.ToolName);
  PutNonEmpty(j, "toolParams", s.ToolParams);
  PutNonEmpty(j, "toolCallId", s.ToolCallID);
  PutNonEmpty(j, "intent", s.Intent);
}

void to_json(Json& j, const Response& r) {
  j = Json::object();
  j["content"] = r.Content;
  PutNonEmptyList(j, "toolCalls", r.ToolCalls);
  j["tokensUsed"] = r.TokensUsed;
  j["inputTokens"] = r.InputTokens;
  j["outputTokens"] = r.OutputTokens;
  j["model"] = r.Model;
  PutNonEmptyList(j, "modelCalls", r.ModelCalls);
  PutNonEmptyList(j, "steps", r.Steps);
}

}  // namespace kelvanto::agent
