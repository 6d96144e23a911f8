#pragma once
// The one message model every part that talks to a language model speaks: requests, chat
// messages with typed parts, tool calls, responses with the log of models tried, and the
// deltas of a streaming call. Plain values; all functions here are pure.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_box.h"
#include "base/json_fwd.h"

namespace kelvanto::models {

using base::Json;
using base::JsonBox;

struct MessagePart {
  std::string Type;  // "text", "image_url", "image_base64", "file_base64", "schedule_card", "schedule_card_group"
  std::string Text;
  std::string URL;
  std::string Base64;
  std::string MediaType;
  std::string Name;
  std::string SourcePath;
  std::string Action;
  JsonBox Payload;  // null when absent
  JsonBox Meta;     // null when absent
  JsonBox Items;    // null when absent
};

struct ToolCall {
  std::string ID;
  std::string Name;
  JsonBox Params;  // an object; null when absent (reads as an empty object)
};

struct Message {
  std::string Role;  // "system", "user", "assistant" or "tool"
  std::string Content;
  std::string ReasoningContent;
  std::vector<MessagePart> Parts;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
};

// Token counts come from the model server. Each is kept within 0..kMaxTokenCount (about
// 10^12, far above any real answer), so sums of counts can never overflow.
inline constexpr int64_t kMaxTokenCount = int64_t{1} << 40;
constexpr int64_t ClampTokenCount(int64_t n) { return n < 0 ? 0 : n > kMaxTokenCount ? kMaxTokenCount : n; }

struct ModelCall {
  std::string Provider;
  std::string Model;
  std::string Ref;
  bool Fallback = false;
  bool Success = false;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TokensUsed = 0;
  // On a fallback that answered: the model the request asked for first and why it failed, so
  // the user can see their text went to a model they did not pick. Empty otherwise.
  std::string FallbackFrom;
  std::string FallbackReason;
};

struct Response {
  std::string Content;
  std::string ReasoningContent;
  std::vector<ToolCall> ToolCalls;
  int64_t TokensUsed = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  std::string Model;
  std::string Provider;
  std::vector<ModelCall> ModelCalls;
  // The model stopped because it reached its output-token limit (OpenAI's finish reason
  // "length", Anthropic's stop reason "max_tokens"): the answer is unfinished. Not part of
  // the JSON form.
  bool StoppedByLength = false;
};

struct Request {
  std::string SystemPrompt;
  std::vector<Message> Messages;
  // Function-tool form: {"type":"function","function":{name,description,parameters}}. A list
  // of Json compiles against the forward declaration; a file that makes, copies or destroys a
  // Request includes the full JSON header ("base/json.h").
  std::vector<Json> Tools;
  std::string Model;
  bool Stream = false;
  double Temperature = 0;
  int64_t MaxTokens = 0;
};

// One event of a streaming call: a content piece, a reasoning piece, the notice that a tool
// call has begun (at most once per call), or the final delta (Done with all tool calls).
struct StreamDelta {
  std::string Content;
  std::string ReasoningContent;
  bool ToolCallStarted = false;
  std::vector<ToolCall> ToolCalls;
  bool Done = false;
};

// Called synchronously on the thread that reads the stream; may be empty.
using StreamCallback = std::function<void(const StreamDelta&)>;

struct ModelConfig {
  std::string Primary;
  std::vector<std::string> Fallbacks;
};

// JSON forms (keys and omission rules of the stored history and the user interface).
void to_json(Json& j, const MessagePart& p);
void to_json(Json& j, const ToolCall& c);
void to_json(Json& j, const Message& m);
void to_json(Json& j, const ModelCall& c);
void to_json(Json& j, const Response& r);
void to_json(Json& j, const Request& r);
void to_json(Json& j, const ModelConfig& c);
Status DecodeJson(const Json& j, MessagePart& p, std::string_view path);
Status DecodeJson(const Json& j, ToolCall& c, std::string_view path);
Status DecodeJson(const Json& j, Message& m, std::string_view path);
Status DecodeJson(const Json& j, ModelCall& c, std::string_view path);
Status DecodeJson(const Json& j, Response& r, std::string_view path);
Status DecodeJson(const Json& j, Request& r, std::string_view path);
Status DecodeJson(const Json& j, ModelConfig& c, std::string_view path);

std::vector<Message> NormalizeMessages(const std::vector<Message>& messages);
Message NormalizeMessage(const Message& message);
std::string PartsToPlainText(const std::vector<MessagePart>& parts);
std::string SchedulePartPromptText(const MessagePart& part);
std::vector<Message> StripNonTextParts(const std::vector<Message>& messages);
std::vector<Json> toAnySlice(const Json& value);
std::string stringFromAny(const Json& value);
// The member `key` of an object (exact name) as trimmed text; "" when absent.
std::string MemberText(const Json& object, std::string_view key);

}  // namespace kelvanto::models
