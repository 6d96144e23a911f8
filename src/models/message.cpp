// JSON forms of the message model. Keys are written in a fixed order and empty optional
// fields are left out, because chat history files and the user interface read these forms.
// Decoding is lenient in the way stored history needs: unknown keys are ignored, keys match
// case-insensitively, and absent keys keep the field's zero value.
#include "models/message.h"

#include "base/json.h"
#include "base/json_write.h"

namespace kelvanto::models {

namespace {

using base::ObjectDecoder;
using base::PutNonEmpty;
using base::PutNonEmptyList;
using base::PutNonNull;
using base::PutNonZero;

// Raw JSON members (part payloads, tool arguments) are kept exactly as read; null reads as
// absent.
void RawField(const Json& object, std::string_view name, Json& out) {
  // Without such a member, out keeps what it held before.
  if (const Json* m = base::FindMember(object, name)) out = *m;
}

}  // namespace

// Only "type" is written in every case, even when it is empty; a part otherwise shows just the
// fields it uses.
void to_json(Json& j, const MessagePart& p) {
  j = Json::object();
  j["type"] = p.Type;
  PutNonEmpty(j, "text", p.Text);
  PutNonEmpty(j, "url", p.URL);
  PutNonEmpty(j, "base64", p.Base64);
  PutNonEmpty(j, "mediaType", p.MediaType);
  PutNonEmpty(j, "name", p.Name);
  PutNonEmpty(j, "sourcePath", p.SourcePath);
  PutNonEmpty(j, "action", p.Action);
  PutNonNull(j, "payload", p.Payload);
  PutNonNull(j, "meta", p.Meta);
  PutNonNull(j, "items", p.Items);
}

void to_json(Json& j, const ToolCall& c) {
  j = Json::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  // Absent arguments are written as null, not as an empty object.
  j["params"] = c.Params;
}

// Role and content are written even when empty, so an assistant message that only calls tools
// still carries "content":"".
void to_json(Json& j, const Message& m) {
  j = Json::object();
  j["role"] = m.Role;
  j["content"] = m.Content;
  PutNonEmpty(j, "reasoningContent", m.ReasoningContent);
  PutNonEmptyList(j, "parts", m.Parts);
  PutNonEmptyList(j, "toolCalls", m.ToolCalls);
  PutNonEmpty(j, "toolCallId", m.ToolCallID);
}

// The two flags are written even when false, but a count of 0 is left out.
void to_json(Json& j, const ModelCall& c) {
  j = Json::object();
  j["provider"] = c.Provider;
  j["model"] = c.Model;
  j["ref"] = c.Ref;
  j["fallback"] = c.Fallback;
  j["success"] = c.Success;
  PutNonZero(j, "inputTokens", c.InputTokens);
  PutNonZero(j, "outputTokens", c.OutputTokens);
  PutNonZero(j, "tokensUsed", c.TokensUsed);
  PutNonEmpty(j, "fallbackFrom", c.FallbackFrom);
  PutNonEmpty(j, "fallbackReason", c.FallbackReason);
}

// Unlike in ModelCall, the three token counts are written here even when they are 0.
void to_json(Json& j, const Response& r) {
  j = Json::object();
  j["content"] = r.Content;
  PutNonEmpty(j, "reasoningContent", r.ReasoningContent);
  PutNonEmptyList(j, "toolCalls", r.ToolCalls);
  j["tokensUsed"] = r.TokensUsed;
  j["inputTokens"] = r.InputTokens;
  j["outputTokens"] = r.OutputTokens;
  j["model"] = r.Model;
  j["provider"] = r.Provider;
  PutNonEmptyList(j, "modelCalls", r.ModelCalls);
}

void to_json(Json& j, const Request& r) {
  j = Json::object();
  j["systemPrompt"] = r.SystemPrompt;
  // Starts as an array, so a request without messages gives [] and not null.
  Json messages = Json::array();
  for (const Message& m : r.Messages) messages.push_back(Json(m));
  j["messages"] = std::move(messages);
  if (!r.Tools.empty()) j["tools"] = Json(r.Tools);
  PutNonEmpty(j, "model", r.Model);
  if (r.Stream) j["stream"] = true;
  // 0 stands for "not set": the key is left out, and a fresh Request that reads this form has 0
  // again from the field's default.
  if (r.Temperature != 0) j["temperature"] = base::JsonNumber(r.Temperature);
  PutNonZero(j, "maxTokens", r.MaxTokens);
}

void to_json(Json& j, const ModelConfig& c) {
  j = Json::object();
  j["primary"] = c.Primary;
  j["fallbacks"] = Json(c.Fallbacks);
}

Status DecodeJson(const Json& j, MessagePart& p, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("type", p.Type)
      .Field("text", p.Text)
      .Field("url", p.URL)
      .Field("base64", p.Base64)
      .Field("mediaType", p.MediaType)
      .Field("name", p.Name)
      .Field("sourcePath", p.SourcePath)
      .Field("action", p.Action);
  // These three members are looked up directly in j and not through the decoder, so the check for
  // an object has to be made here.
  if (d.IsObject()) {
    RawField(j, "payload", *p.Payload);
    RawField(j, "meta", *p.Meta);
    RawField(j, "items", *p.Items);
  }
  return d.Done();
}

Status DecodeJson(const Json& j, ToolCall& c, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("id", c.ID).Field("name", c.Name);
  // Errors in the plain fields are returned first; Params is then still untouched.
  KV_TRY(d.Done());
  // Done() can succeed for a value that is not an object. Such a value has no members to look up,
  // so decoding ends here without an error and leaves Params alone.
  if (!d.IsObject()) return Ok();
  if (const Json* params = base::FindMember(j, "params")) {
    // The arguments are an object; null means absent.
    if (!params->is_object() && !params->is_null()) {
      // Names the failing field from the outermost value on: with path "call" the error points to
      // "call.params", with an empty path to "params".
      std::string field = path.empty() ? "params" : std::string(path) + ".params";
      return std::unexpected(base::TypeError(*params, "object", field));
    }
    // A null gets here too and replaces arguments that c held before, whereas a missing key leaves
    // them in place.
    c.Params = *params;
  }
  return Ok();
}

Status DecodeJson(const Json& j, Message& m, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("role", m.Role)
      .Field("content", m.Content)
      .Field("reasoningContent", m.ReasoningContent)
      .Field("parts", m.Parts)
      .Field("toolCalls", m.ToolCalls)
      .Field("toolCallId", m.ToolCallID);
  return d.Done();
}

Status DecodeJson(const Json& j, ModelCall& c, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("provider", c.Provider)
      .Field("model", c.Model)
      .Field("ref", c.Ref)
      .Field("fallback", c.Fallback)
      .Field("success", c.Success)
      .Field("inputTokens", c.InputTokens)
      .Field("outputTokens", c.OutputTokens)
      .Field("tokensUsed", c.TokensUsed)
      .Field("fallbackFrom", c.FallbackFrom)
      .Field("fallbackReason", c.FallbackReason);
  return d.Done();
}

// StoppedByLength has no key, so it keeps the value it had before the call.
Status DecodeJson(const Json& j, Response& r, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("content", r.Content)
      .Field("reasoningContent", r.ReasoningContent)
      .Field("toolCalls", r.ToolCalls)
      .Field("tokensUsed", r.TokensUsed)
      .Field("inputTokens", r.InputTokens)
      .Field("outputTokens", r.OutputTokens)
      .Field("model", r.Model)
      .Field("provider", r.Provider)
      .Field("modelCalls", r.ModelCalls);
  return d.Done();
}

Status DecodeJson(const Json& j, Request& r, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("systemPrompt", r.SystemPrompt)
      .Field("messages", r.Messages)
      .Field("model", r.Model)
      .Field("stream", r.Stream)
      .Field("temperature", r.Temperature)
      .Field("maxTokens", r.MaxTokens);
  // The tools are read only after the plain fields have decoded without error, so a failure there
  // leaves r.Tools as it was. They are handled by hand because the list holds raw JSON values.
  KV_TRY(d.Done());
  if (!d.IsObject()) return Ok();
  if (const Json* tools = base::FindMember(j, "tools")) {
    // Null empties the list, a missing key keeps the present one, and any other value that is not
    // an array is an error.
    if (tools->is_null()) {
      r.Tools.clear();
    } else if (!tools->is_array()) {
      std::string field = path.empty() ? "tools" : std::string(path) + ".tools";
      return std::unexpected(base::TypeError(*tools, "array", field));
    } else {
      // Replaces the whole list instead of adding to it. The elements are copied as they are:
      // their function-tool form is not checked here, so code that reads them cannot take it for
      // granted.
      r.Tools.assign(tools->begin(), tools->end());
    }
  }
  return Ok();
}

Status DecodeJson(const Json& j, ModelConfig& c, std::string_view path) {
  ObjectDecoder d(j, path);
  d.Field("primary", c.Primary).Field("fallbacks", c.Fallbacks);
  return d.Done();
}

}  // namespace kelvanto::models
