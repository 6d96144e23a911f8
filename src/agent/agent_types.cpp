/*
 * Writes a response as a JSON object with its keys in the order assigned; zero counts and empty
 * texts are written, unlike empty lists.
 */
#include "agent/agent_types.h"

#include "base/json_write.h"

namespace kelvanto::agent {
using base::PutNonEmptyList;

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
