#include "agent/agent_types.h"

namespace kelvanto::agent {
namespace {

void PutText(Json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

template <class T>
void PutList(Json& j, const char* key, const std::vector<T>& items) {
  if (items.empty()) return;
  Json list = Json::array();
  for (const T& item : items) list.push_back(Json(item));
  j[key] = std::move(list);
}

}  // namespace

void to_json(Json& j, const Step& s) {
  j = Json::object();
  j["type"] = s.Type;
  PutText(j, "content", s.Content);
  PutText(j, "phase", s.Phase);
  if (!s.Meta.is_null() && !s.Meta.empty()) j["meta"] = s.Meta;
  PutText(j, "toolName", s.ToolName);
  PutText(j, "toolParams", s.ToolParams);
  PutText(j, "toolCallId", s.ToolCallID);
  PutText(j, "intent", s.Intent);
}

void to_json(Json& j, const Response& r) {
  j = Json::object();
  j["content"] = r.Content;
  PutList(j, "toolCalls", r.ToolCalls);
  j["tokensUsed"] = r.TokensUsed;
  j["inputTokens"] = r.InputTokens;
  j["outputTokens"] = r.OutputTokens;
  j["model"] = r.Model;
  PutList(j, "modelCalls", r.ModelCalls);
  PutList(j, "steps", r.Steps);
}

}  // namespace kelvanto::agent
