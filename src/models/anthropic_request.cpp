// Building the Messages API request from the unified message model.
#include "base/json.h"
#include "base/text.h"
#include "models/anthropic.h"
#include "models/attachments.h"

namespace kelvanto::models::anthropic {

namespace {

using base::IsBlank;
using base::TrimSpace;

bool IsToolResult(const Message& m) { return m.Role == "tool" || !m.ToolCallID.empty(); }

bool IsSystemMessage(const Message& m) { return m.Role == "system" && !IsToolResult(m); }

Json TextBlock(std::string_view text) { return Json{{"type", "text"}, {"text", text}}; }

// The blocks of one part, appended to `out`; parts that give nothing add nothing.
void AppendPartBlocks(const MessagePart& part, Json& out) {
  if (part.Type == "text") {
    if (!IsBlank(part.Text)) out.push_back(TextBlock(part.Text));
  } else if (part.Type == "image_url") {
    if (!IsBlank(part.URL))
      out.push_back(Json{{"type", "image"}, {"source", Json{{"type", "url"}, {"url", part.URL}}}});
  } else if (part.Type == "image_base64") {
    if (IsBlank(part.Base64)) return;
    std::string media_type(TrimSpace(part.MediaType));
    if (media_type.empty()) media_type = "image/png";
    out.push_back(Json{{"type", "image"},
                       {"source", Json{{"type", "base64"}, {"media_type", media_type}, {"data", part.Base64}}}});
  } else if (part.Type == "file_base64") {
    const std::string attachment = FilePartPromptText(part);
    std::string_view text = TrimSpace(attachment);
    if (!text.empty()) out.push_back(TextBlock(text));
  } else if (part.Type == "schedule_card" || part.Type == "schedule_card_group") {
    std::string card = SchedulePartPromptText(part);
    std::string_view text = TrimSpace(card);
    if (!text.empty()) out.push_back(TextBlock(text));
  }
}

Json ToolUseBlock(const ToolCall& call) {
  return Json{{"type", "tool_use"},
              {"id", call.ID},
              {"name", call.Name},
              {"input", call.Params.is_object() ? call.Params.get() : Json::object()}};
}

Json WireMessage(const Message& raw) {
  const Message m = NormalizeMessage(raw);
  if (IsToolResult(m)) {
    Json block{{"type", "tool_result"}, {"tool_use_id", m.ToolCallID}, {"content", m.Content}};
    return Json{{"role", "user"}, {"content", Json::array({std::move(block)})}};
  }
  Json content = Json::array();
  if (m.Role == "assistant" && !m.ToolCalls.empty()) {
    if (!IsBlank(m.Content)) content.push_back(TextBlock(m.Content));
    for (const ToolCall& call : m.ToolCalls) content.push_back(ToolUseBlock(call));
    return Json{{"role", "assistant"}, {"content", std::move(content)}};
  }
  for (const MessagePart& part : m.Parts) AppendPartBlocks(part, content);
  if (content.empty()) content.push_back(TextBlock(m.Content));
  return Json{{"role", m.Role}, {"content", std::move(content)}};
}

}  // namespace

std::string resolveModel(const Request& req, std::string_view default_model) {
  if (!IsBlank(req.Model)) return req.Model;
  if (!IsBlank(default_model)) return std::string(default_model);
  return std::string(kAnthropicFallbackModel);
}

std::string buildSystem(std::string_view system_prompt, const std::vector<Message>& messages) {
  std::string system(system_prompt);
  for (const Message& m : messages) {
    if (!IsSystemMessage(m)) continue;
    const Message normal = NormalizeMessage(m);
    std::string_view text = TrimSpace(normal.Content);
    if (text.empty()) continue;
    if (!system.empty()) system += "\n\n";
    system += text;
  }
  return system;
}

Json buildMessages(const std::vector<Message>& messages) {
  Json out = Json::array();
  for (const Message& m : messages) {
    if (IsSystemMessage(m)) continue;
    out.push_back(WireMessage(m));
  }
  return out;
}

Json toAnthropicTools(const std::vector<Json>& tools) {
  Json out = Json::array();
  for (const Json& tool : tools) {
    if (!tool.is_object()) continue;
    auto fn_it = tool.find("function");
    if (fn_it == tool.end() || !fn_it->is_object()) continue;
    const Json& fn = *fn_it;
    auto name_it = fn.find("name");
    if (name_it == fn.end() || !name_it->is_string()) continue;
    const std::string name = name_it->get<std::string>();
    if (IsBlank(name)) continue;
    Json wire{{"name", name}};
    auto desc_it = fn.find("description");
    if (desc_it != fn.end() && desc_it->is_string() && !desc_it->get_ref<const std::string&>().empty())
      wire["description"] = *desc_it;
    auto params_it = fn.find("parameters");
    wire["input_schema"] =
        params_it != fn.end() ? *params_it : Json{{"type", "object"}, {"properties", Json::object()}};
    out.push_back(std::move(wire));
  }
  return out;
}

Json buildRequestBody(const Request& req, std::string_view model, bool stream) {
  Json body = Json::object();
  body["model"] = model;
  std::string system = buildSystem(req.SystemPrompt, req.Messages);
  if (!system.empty()) body["system"] = std::move(system);
  body["max_tokens"] = kAnthropicMaxTokens;
  body["messages"] = buildMessages(req.Messages);
  Json tools = toAnthropicTools(req.Tools);
  if (!tools.empty()) body["tools"] = std::move(tools);
  if (stream) body["stream"] = true;
  return body;
}

httpclient::Request newRequest(std::string_view base_url, std::string_view api_key, std::string body) {
  httpclient::Request req = httpclient::NewRequest("POST", std::string(base_url) + "/v1/messages", std::move(body));
  req.SetHeader("Content-Type", "application/json");
  req.SetHeader("x-api-key", std::string(api_key));
  req.SetHeader("anthropic-version", std::string(kAnthropicVersion));
  return req;
}

}  // namespace kelvanto::models::anthropic
