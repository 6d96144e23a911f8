#pragma once
// The chat-completions client under the OpenAI-compatible provider: client-side messages and
// options, their wire form, the decoding of blocking and streamed answers, and the HTTP
// exchange itself (with its trace log records).
//
// Wire form: POST <base>/chat/completions, "Authorization: Bearer <key>", a JSON body with
// "model", "messages", "temperature" (not for o1-/o3-/gpt-5 models), "max_tokens", "stream"
// with "stream_options" {"include_usage": true} and "tools". Streamed answers are server-sent
// events: one "data: <json>" line per chunk and "data: [DONE]" at the end.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/secret_mask.h"
#include "httpclient/client.h"
#include "httpclient/sse.h"

namespace kelvanto::models {

// The adapter named in the log records of both OpenAI-compatible paths (client and provider).
inline constexpr std::string_view kOpenAIAdapter = "OpenAICompatible";
// A duration in milliseconds with fractions, as the log records carry it.
inline double DurationMillis(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

using base::Json;

// A reply body of a blocking call larger than this fails the call.
inline constexpr size_t kChatMaxReplyBytes = 32 * 1024 * 1024;
// Of a reply whose status is not 200 only this much is read; the rest is not waited for.
inline constexpr size_t kChatMaxErrorBodyBytes = 1024 * 1024;
// The error body's message is cut to this many bytes in the error text.
inline constexpr size_t kChatMaxErrorMessageBytes = 4096;
// A streamed tool-call fragment's index lies in 0..this; any other fails the stream.
inline constexpr int64_t kChatMaxToolCallIndex = 1000;

enum class ChatRole { kSystem, kHuman, kAI, kTool, kFunction };
// "system", "human", "ai", "tool", "function" (the names the log records use).
std::string_view ChatRoleName(ChatRole role);

struct ChatPart {
  enum class Kind { kText, kImageURL, kToolCall, kToolResponse };
  Kind kind = Kind::kText;
  std::string text;       // kText; kToolResponse: the result content
  std::string url;        // kImageURL
  std::string id;         // kToolCall: the call's id; kToolResponse: the id of the call answered
  std::string name;       // kToolCall: the function name
  std::string arguments;  // kToolCall: the arguments as JSON text

  static ChatPart Text(std::string text);
  static ChatPart ImageURL(std::string url);
  static ChatPart ToolCall(std::string id, std::string name, std::string arguments);
  static ChatPart ToolResponse(std::string call_id, std::string content);
  bool operator==(const ChatPart&) const = default;
};

struct ChatMessage {
  ChatRole role = ChatRole::kHuman;
  std::vector<ChatPart> parts;
  bool operator==(const ChatMessage&) const = default;
};

struct ChatTool {
  std::string name;
  std::string description;
  std::optional<Json> parameters;  // absent: not sent
  bool strict = false;
};

// Receives one streamed piece; runs on the calling thread, in stream order.
using ChatChunkFunc = std::function<void(std::string_view chunk)>;

struct ChatOptions {
  std::string model;                  // empty: the client's default model
  std::optional<double> temperature;  // unset: 0 is sent
  int64_t max_tokens = 0;             // sent when above zero
  bool legacy_max_tokens = false;     // "max_tokens" rather than "max_completion_tokens"
  std::vector<ChatTool> tools;
  // Setting either callback makes the request streaming. The content callback gets each
  // delta's text, or for a delta carrying a tool-call or function-call fragment the JSON
  // text of that fragment instead; the reasoning callback gets each delta's reasoning text.
  ChatChunkFunc on_content;
  ChatChunkFunc on_reasoning;

  bool streaming() const { return static_cast<bool>(on_content) || static_cast<bool>(on_reasoning); }
};

struct ChatToolCall {
  std::string id;
  std::string type;
  bool has_function = false;  // the call came with a "function" object
  std::string name;
  std::string arguments;
  bool operator==(const ChatToolCall&) const = default;
};

struct ChatFunctionCall {
  std::string name;
  std::string arguments;
  bool operator==(const ChatFunctionCall&) const = default;
};

struct ChatChoice {
  std::string content;
  std::vector<ChatToolCall> tool_calls;
  std::optional<ChatFunctionCall> function_call;  // the legacy single call
  std::string finish_reason;
  // "ReasoningContent" (text) and, when the server reported usage, "PromptTokens",
  // "CompletionTokens", "TotalTokens" and "ReasoningTokens" (integers).
  Json generation_info = Json::object();
};

struct ChatResult {
  std::vector<ChatChoice> choices;
};

// Models that take no temperature: names beginning "o1-", "o3-" or "gpt-5", or exactly "o3".
bool ChatModelTakesTemperature(std::string_view model);

// The JSON body of one request (options.model must be set).
Json BuildChatRequestBody(const std::vector<ChatMessage>& messages, const ChatOptions& options);

// Decodes the body of a blocking answer.
Result<ChatResult> ParseChatResponse(std::string_view body);

// "API returned unexpected status code: <status>", followed by " (<code>)" when the body is
// an OpenAI error object with a text "code" (the server's own word for the failure, e.g.
// "insufficient_quota" beside a 429), and by ": " and its message; code and message are
// masked with `mask` (the key they may quote) and then a long message is cut. A body without
// an "error" object that holds a top-level "message" is read as the error object itself, a
// bare "error" text beside that message leading it ("Too Many Requests: …").
std::string ChatStatusErrorText(int status, std::string_view body, const base::SecretMask& mask = {});

// Reads a streamed answer fed in pieces of any size. Calls the options' callbacks as deltas
// arrive. Only the choice with index 0 is followed; tool-call fragments are joined by their
// "index" (arguments concatenated in arrival order). Every error it returns has the secrets
// of `mask` hidden: an error the server sends inside the stream may quote the key.
class ChatStreamReader {
 public:
  explicit ChatStreamReader(const ChatOptions& options, base::SecretMask mask = {});

  // Fails on a chunk that is not a JSON object, that carries an "error" object, or whose
  // tool-call fragment has an index outside 0..kChatMaxToolCallIndex.
  Status Feed(std::string_view bytes);
  // End of the body: fails when it ended before "data: [DONE]" and before any choice
  // reported a finish reason (a cut-off stream must not pass as a whole answer). A last line
  // without its line end that does not read as a chunk is half an event: it is dropped, and
  // the stream counts as cut rather than malformed.
  Status Finish();
  // The answer so far; no choice when none arrived.
  ChatResult Result() const;
  // Some "data:" line arrived: the body was an event stream, however it ended.
  bool SawData() const { return saw_data_; }

 private:
  Status Line(std::string_view line);
  Status Chunk(const Json& chunk);
  Status MergeToolCalls(const Json& fragments);

  Status Masked(Status st) const;

  const ChatOptions& options_;
  base::SecretMask mask_;
  httpclient::LineSplitter lines_;
  bool done_ = false;        // "[DONE]" arrived; later lines are ignored
  bool saw_data_ = false;    // a "data:" line arrived
  bool at_end_ = false;      // Finish hands over the last line, which had no line end
  bool finished_ = false;    // a finish reason arrived
  bool any_choice_ = false;  // the first choice appeared at least once
  ChatChoice choice_;
  std::string reasoning_;
  std::map<int64_t, ChatToolCall> calls_;  // by fragment index
  int64_t last_index_ = -1;
  std::optional<ChatFunctionCall> function_call_;
  Json usage_;
};

// Fills the token counts of a generation-information map from an OpenAI "usage" object.
void AddUsageToGenerationInfo(const Json& usage, Json& info);

// Whether the request asks a DeepSeek V4 model for thinking (only logged; the body is never
// changed). Fails when the body of a POST is not a JSON object.
Result<bool> inspectDeepSeekV4ThinkingRequest(std::string_view method, std::string_view body);
// "thinking" is the flag true, or an object whose trimmed, lower-cased "type" is "enabled",
// "enable", "on" or "true".
bool deepSeekHTTPRequestHasEnabledThinking(const Json& body);

// The client. Read-only once built; any number of threads may call it at once.
class ChatClient {
 public:
  // base_url without a trailing "/"; timeout zero or less means none. Fails for a base URL
  // that is not an http or https address.
  static Result<ChatClient> New(std::string api_key, std::string base_url, std::string model,
                                std::chrono::nanoseconds timeout);

  // One exchange. Blocking calls are bounded as a whole by the time-out; streaming calls by
  // the wait for the response head and by every silence between received bytes, so a long
  // but lively stream is never cut off.
  Result<ChatResult> GenerateContent(const Context& ctx, const std::vector<ChatMessage>& messages,
                                     const ChatOptions& options) const;

  const std::string& base_url() const { return base_url_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  ChatClient(std::string api_key, std::string base_url, std::string model, std::chrono::nanoseconds timeout);

  std::string api_key_;
  std::string base_url_;
  std::string model_;
  std::chrono::nanoseconds timeout_;
  httpclient::Client blocking_;
  httpclient::Client streaming_;
};

}  // namespace kelvanto::models
