#pragma once
// The model back-end for every provider that speaks OpenAI-style chat completions. It turns a
// Request into a chat-completions call, reports streamed text and reasoning through the
// caller's StreamCallback and turns the answer back into a Response. When tools were sent and
// the endpoint returned no native tool call, calls written as markup into the answer text are
// taken from it.
//
// Time-outs: a blocking call is bounded as a whole; a streaming call is bounded in its wait
// for the response and in every silence between received bytes, so a long answer that keeps
// arriving is never cut off.
//
// Read-only once built (WithTimeout goes before sharing): one provider serves concurrent calls.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "models/openai_client.h"
#include "models/provider.h"

namespace kelvanto::models {

// The public OpenAI API root, used when a provider has no base URL (a setting).
inline constexpr std::string_view kOpenAIDefaultBaseURL = "https://api.openai.com/v1";
inline constexpr std::chrono::seconds kOpenAIDefaultTimeout{120};

class OpenAIProvider final : public Provider {
 public:
  // Blank base URL: kOpenAIDefaultBaseURL; trailing "/" removed; the model is trimmed. A
  // failure to build the client is kept and reported by every call.
  OpenAIProvider(std::string_view api_key, std::string_view base_url, std::string_view model);

  // Sets the time-out when above zero and rebuilds the client; call it before sharing.
  OpenAIProvider& WithTimeout(std::chrono::nanoseconds timeout);

  Result<Response> Call(const Context& ctx, const Request& req) override;
  // The callback may be empty.
  Result<Response> CallStream(const Context& ctx, const Request& req, const StreamCallback& on_delta) override;
  // "openai" for every instance; registration uses the configured name.
  std::string Name() const override { return "openai"; }

  // The common body of both calls; callers with their own time-outs call it directly.
  Result<Response> generate(const Context& ctx, const Request& req, bool stream, const StreamCallback& on_delta) const;

  const std::string& baseURL() const { return base_url_; }
  const std::string& model() const { return model_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  void BuildClient();

  std::string api_key_;
  std::string base_url_;
  std::string model_;
  std::chrono::nanoseconds timeout_ = kOpenAIDefaultTimeout;
  std::optional<ChatClient> client_;
  std::optional<Error> client_error_;
};

std::shared_ptr<OpenAIProvider> NewOpenAIProvider(std::string_view api_key, std::string_view base_url,
                                                  std::string_view model);

// ---- conversions between the message model and the client (pure) ----

// A leading system message for a non-blank system prompt, then every message.
std::vector<ChatMessage> toClientMessages(const Request& req);
ChatMessage toClientMessage(const Message& message);
// Trimmed, lower-cased: "tool", "system", "function", "assistant" (ai); anything else human.
ChatRole toClientRole(std::string_view role);
std::vector<ChatPart> toClientParts(ChatRole role, const std::vector<MessagePart>& parts, const std::string& content);
std::vector<ChatTool> toClientTools(const std::vector<Json>& tools);
// The model, the legacy "max_tokens" switch, the temperature when above zero and the maximum
// when above zero (no tools, no callbacks).
ChatOptions toClientOptions(const Request& req, std::string_view model);
// The first choice as a Response; "empty response from API" without one.
Result<Response> toModelResponse(const ChatResult* result, std::string_view model, bool tools_sent,
                                 std::string_view base_url);

// An empty object for a blank text, the object for a JSON object, else {"_raw": text}.
Json paramsFromJSON(std::string_view text);
// The value when it is an object; nothing otherwise.
std::optional<Json> normalizeMap(const Json& value);
// A flag unchanged; a text "1", "y", "yes" or "true" (trimmed, any case) is true; else false.
bool boolFromAny(const Json& value);
// Tools were sent and the trimmed chunk starts with "[" or "{" and names "function"/"tool_call".
bool openAIStreamingChunkLooksLikeToolCall(std::string_view chunk, bool tools_sent);
// The trimmed text of the first key present (even when blank); "" when none is.
std::string generationInfoString(const Json& info, std::initializer_list<std::string_view> keys);
// The first key present whose value is a number (floats cut); other kinds are passed over.
int64_t intFromGenerationInfo(const Json& info, std::initializer_list<std::string_view> keys);
// Trimmed, then cut to at most n characters; n <= 0 gives "".
std::string trimRunesForLog(std::string_view text, int n);

}  // namespace kelvanto::models
