#pragma once
// The model back-end for the Anthropic Messages API: one request in the unified message
// model becomes one POST to "/v1/messages", answered as a whole JSON reply or as a stream
// of server-sent events, and the answer comes back as a Response.
//
// The provider holds only its settings and an HTTP client over the no-keep-alive transport
// with no time-out of its own (the caller's context bounds every call), so one provider
// serves any number of concurrent calls.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/secret_mask.h"
#include "httpclient/client.h"
#include "httpclient/sse.h"
#include "models/provider.h"

namespace kelvanto::models {

// The public API's base address, used when a provider is configured without one.
inline constexpr std::string_view kAnthropicDefaultBaseURL = "https://api.anthropic.com";
inline constexpr std::string_view kAnthropicFallbackModel = "claude-3-5-sonnet-latest";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr int64_t kAnthropicMaxTokens = 4096;
// The stop reason of an answer that reached the output-token limit.
inline constexpr std::string_view kAnthropicLengthStop = "max_tokens";
// A streamed line may be this long; longer fails the read.
inline constexpr size_t kAnthropicMaxLineBytes = 1024 * 1024;
// Cap on a whole blocking reply.
inline constexpr size_t kAnthropicMaxReplyBytes = 10 * 1024 * 1024;
// Only this much of an error reply is read and quoted in the error text: the text ends up
// in logs and in front of the user, and a misbehaving server may send megabytes.
inline constexpr size_t kAnthropicMaxErrorBodyBytes = 64 * 1024;

class AnthropicProvider final : public Provider {
 public:
  // Blank base URL: kAnthropicDefaultBaseURL. Trailing "/" characters are removed.
  AnthropicProvider(std::string api_key, std::string base_url, std::string model);

  Result<Response> Call(const Context& ctx, const Request& req) override;
  Result<Response> CallStream(const Context& ctx, const Request& req,
                              const StreamCallback& on_delta) override;
  std::string Name() const override { return "anthropic"; }

  const std::string& baseURL() const { return baseURL_; }
  const std::string& model() const { return model_; }

 private:
  std::string apiKey_;
  std::string baseURL_;
  std::string model_;
  httpclient::Client client_;
};

std::shared_ptr<AnthropicProvider> NewAnthropicProvider(std::string api_key, std::string base_url,
                                                        std::string model);

// The steps of a call, pure and separately testable.
namespace anthropic {

// The request's model when not blank, else the default model when not blank, else
// kAnthropicFallbackModel.
std::string resolveModel(const Request& req, std::string_view default_model);

// The "system" text: the system prompt, then the text of every history message whose
// role is "system", in order, separated by blank lines. The Messages API has no system
// role inside "messages" and refuses any request that has one, so such messages (a
// compaction summary, for one) travel here instead.
std::string buildSystem(std::string_view system_prompt, const std::vector<Message>& messages);

// The wire messages: {"role", "content": [blocks]} per message, system messages left out.
Json buildMessages(const std::vector<Message>& messages);

// The wire tools from function-tool descriptions; malformed descriptions are skipped.
Json toAnthropicTools(const std::vector<Json>& tools);

// The whole request body, keys in wire order.
Json buildRequestBody(const Request& req, std::string_view model, bool stream);

// POST <base>/v1/messages with the JSON, key and version headers.
httpclient::Request newRequest(std::string_view base_url, std::string_view api_key, std::string body);

// One content block of a blocking reply.
struct ReplyBlock {
  std::string type;
  std::string text;
  std::string id;
  std::string name;
  Json input;  // null when absent
};

// A blocking reply.
struct Reply {
  std::string id;
  std::string model;
  std::vector<ReplyBlock> content;
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
  bool hasError = false;  // an "error" member was present
  std::string errorType;
  std::string errorMessage;
  std::string errorWords;  // its type, code and status as ErrorObjectWords gives them
  std::string stopReason;  // "end_turn", "tool_use", "max_tokens", ...
};

// Decodes a blocking reply; a body that is not such an object fails.
Result<Reply> decodeAnthropicResponse(std::string_view body);

// The Response of a blocking reply: joined, trimmed text; tool calls in order; counts.
Response toUnifiedResponse(const Reply& reply, std::string_view base_url, std::string_view model);

// One event of a stream, as read from a "data:" line. Missing members read as empty or 0.
struct StreamEvent {
  std::string type;
  int64_t index = 0;
  std::string deltaType;
  std::string deltaText;
  std::string deltaPartialJSON;
  std::string deltaStopReason;  // of a "message_delta"
  std::string blockType;
  std::string blockID;
  std::string blockName;
  std::optional<std::string> blockInput;  // the block's "input" as JSON text, when present
  int64_t usageInputTokens = 0;
  int64_t usageOutputTokens = 0;
  int64_t messageInputTokens = 0;
  int64_t messageOutputTokens = 0;
  std::string errorType;  // of an "error" event
  std::string errorMessage;
  std::string errorWords;  // its type, code and status as ErrorObjectWords gives them
};

// Decodes the text after "data:"; nullopt when it is not an event object.
std::optional<StreamEvent> decodeStreamEvent(std::string_view data);

// Reads the body of a streamed answer, fed in pieces of any size: splits lines, hands
// content deltas and the tool-call notice to the callback as they come, and collects the
// answer text, the tool-call fragments and the token counts. Every error it returns has the
// secrets of `mask` hidden: a server's error event may quote the key it was sent.
class StreamDecoder {
 public:
  StreamDecoder(const Context& ctx, const StreamCallback& on_delta, base::SecretMask mask = {});

  // Fails when the context ended (its error), a line is over kAnthropicMaxLineBytes
  // (kTooLarge), or the server sent an "error" event (see streamError).
  Status Feed(std::string_view chunk);
  // End of the body: handles a last line without a line end, and fails when no
  // "message_stop" came: the answer was cut off, however cleanly the body ended.
  Status Finish();

  // The error the server reported inside the stream, once one arrived.
  const std::optional<Error>& streamError() const { return streamError_; }
  // Some event arrived: the body was an event stream, however it ended.
  bool sawEvent() const { return sawEvent_; }
  // The answer ended at the output-token limit.
  bool stoppedByLength() const { return stopReason_ == kAnthropicLengthStop; }

  std::string content() const;  // trimmed
  // The calls of all fragments by ascending block index.
  std::vector<ToolCall> toolCalls() const;
  // The counts, each within 0..kMaxTokenCount.
  int64_t inputTokens() const { return inputTokens_; }
  int64_t outputTokens() const { return outputTokens_; }

 private:
  struct Fragment {
    std::string id;
    std::string name;
    std::string arguments;
    bool gotDelta = false;  // the first delta replaces the start event's input
  };

  Status HandleLine(std::string_view line);
  Status HandleEvent(const StreamEvent& ev);
  void Emit(const StreamDelta& delta) const;

  Status Masked(Status st) const;

  Context ctx_;
  const StreamCallback& onDelta_;
  base::SecretMask mask_;
  httpclient::LineSplitter lines_;
  std::string content_;
  std::map<int64_t, Fragment> fragments_;
  bool toolStarted_ = false;
  bool stopped_ = false;  // "message_stop" arrived: the server ended the answer
  bool sawEvent_ = false;
  std::string stopReason_;
  int64_t inputTokens_ = 0;
  int64_t outputTokens_ = 0;
  std::optional<Error> streamError_;
};

}  // namespace anthropic

}  // namespace kelvanto::models
