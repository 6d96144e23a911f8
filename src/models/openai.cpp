// The OpenAI-compatible provider: one generate body for blocking and streaming calls.
#include "models/openai.h"

#include <chrono>

#include "base/log.h"
#include "base/text.h"
#include "base/url.h"

namespace kelvanto::models {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string NormalizeBaseURL(std::string_view base_url) {
  // An empty URL selects the default. Trailing slashes are then removed, so "host/v1//" ends as
  // "host/v1"; the check for an empty string in the loop ends it when there were only slashes.
  std::string out = base_url.empty() ? std::string(kOpenAIDefaultBaseURL) : std::string(base_url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Counts of the client messages for the start record.
struct MessageStats {
  std::vector<std::string> roles;
  int64_t text_runes = 0;
  int64_t parts = 0;
  int64_t images = 0;
  int64_t tool_calls = 0;
  int64_t tool_responses = 0;
};

// Roles get one entry for each message, in order, while the other counts run over parts. Text
// length is measured in runes, so it does not grow with the byte width of the script.
MessageStats Stats(const std::vector<ChatMessage>& messages) {
  MessageStats s;
  for (const ChatMessage& m : messages) {
    s.roles.emplace_back(ChatRoleName(m.role));
    for (const ChatPart& p : m.parts) {
      ++s.parts;
      switch (p.kind) {
        case ChatPart::Kind::kText:
          s.text_runes += static_cast<int64_t>(base::RuneCount(p.text));
          break;
        case ChatPart::Kind::kImageURL:
          ++s.images;
          break;
        case ChatPart::Kind::kToolCall:
          ++s.tool_calls;
          break;
        case ChatPart::Kind::kToolResponse:
          ++s.tool_responses;
          break;
      }
    }
  }
  return s;
}

// What one call counts of its stream (log fields only).
struct StreamCounters {
  // This flag also steers the callback: it limits the tool call signal to one for each stream.
  bool tool_call_started = false;
  bool first_chunk = true;
  int64_t chunks = 0;
  int64_t bytes = 0;
  int64_t runes = 0;
};

}  // namespace

OpenAIProvider::OpenAIProvider(std::string_view api_key, std::string_view base_url, std::string_view model)
    : api_key_(api_key), base_url_(NormalizeBaseURL(base_url)), model_(base::TrimSpace(model)) {
  // Reads the members initialised above. A failure does not surface here; it is kept and returned
  // by the first generate call that has a key.
  BuildClient();
}

std::shared_ptr<OpenAIProvider> NewOpenAIProvider(std::string_view api_key, std::string_view base_url,
                                                  std::string_view model) {
  return std::make_shared<OpenAIProvider>(api_key, base_url, model);
}

// Afterwards exactly one of client_ and client_error_ is set. Both are cleared first, so a rebuild
// cannot leave an old error beside a new client.
void OpenAIProvider::BuildClient() {
  client_.reset();
  client_error_.reset();
  auto client = ChatClient::New(api_key_, base_url_, model_, timeout_);
  if (client) {
    client_.emplace(std::move(*client));
  } else {
    client_error_ = client.error();
  }
}

OpenAIProvider& OpenAIProvider::WithTimeout(std::chrono::nanoseconds timeout) {
  // Zero or a negative duration keeps the current timeout and client. A new value needs a rebuild
  // because the client receives its timeout on construction, and since that replaces client_, set
  // it before making calls.
  if (timeout.count() > 0) {
    timeout_ = timeout;
    BuildClient();
  }
  return *this;
}

Result<Response> OpenAIProvider::Call(const Context& ctx, const Request& req) { return generate(ctx, req, false, {}); }

Result<Response> OpenAIProvider::CallStream(const Context& ctx, const Request& req, const StreamCallback& on_delta) {
  return generate(ctx, req, true, on_delta);
}

Result<Response> OpenAIProvider::generate(const Context& ctx, const Request& req, bool stream,
                                          const StreamCallback& on_delta) const {
  // The key is checked first, so a missing key is reported as such even when building the client
  // failed too. These checks come before the start record, so a call refused here logs nothing.
  if (api_key_.empty()) return Err("openai API key not configured");
  if (client_error_) return Wrap(*client_error_, "initialize openai provider");
  if (!client_) return Err("initialize openai provider: no client");
  // A model in the request wins over the provider's own; one made of blanks counts as absent.
  std::string model(base::TrimSpace(req.Model));
  if (model.empty()) model = model_;
  if (model.empty()) return Err("openai model not configured");

  const std::vector<ChatMessage> messages = toClientMessages(req);
  ChatOptions options = toClientOptions(req, model);
  options.tools = toClientTools(req.Tools);
  // Used twice below: to decide whether a chunk looks like a tool call, and again when the
  // finished answer is converted.
  const bool tools_sent = !req.Tools.empty();

  // Adds the fields shared by most records of a call. The base URL passes through redaction before
  // it reaches the log.
  auto with = [&](log::Event e) -> log::Event {
    e.Str("adapter", kOpenAIAdapter).Str("model", model).Str("baseURL", base::RedactURL(base_url_));
    return e;
  };

  const MessageStats stats = Stats(messages);
  with(log::Info())
      .Bool("stream", stream)
      .Dur("timeout", DurationMillis(timeout_))
      .Int("messages", static_cast<int64_t>(messages.size()))
      .Str("roles", base::Join(stats.roles, ","))
      .Int("messageTextRunes", stats.text_runes)
      .Int("messageParts", stats.parts)
      .Int("imageParts", stats.images)
      .Int("toolCallParts", stats.tool_calls)
      .Int("toolResponseParts", stats.tool_responses)
      .Int("tools", static_cast<int64_t>(req.Tools.size()))
      .Int("maxTokens", req.MaxTokens)
      .Any("temperature", base::JsonNumber(req.Temperature))
      .Msg("llm provider generate start");

  const auto start = SteadyClock::now();
  StreamCounters counters;
  if (stream) {
    // Both stream callbacks hold local variables of this function by reference, so they are valid
    // only while this call is running.
    options.on_content = [&](std::string_view chunk) {
      if (chunk.empty()) return;
      // A chunk taken for a tool call is neither forwarded as content nor counted. The first one
      // sends a single ToolCallStarted delta; the calls themselves follow in the final delta.
      if (openAIStreamingChunkLooksLikeToolCall(chunk, tools_sent)) {
        if (!counters.tool_call_started && on_delta) {
          StreamDelta d;
          d.ToolCallStarted = true;
          on_delta(d);
        }
        counters.tool_call_started = true;
        return;
      }
      const auto runes = static_cast<int64_t>(base::RuneCount(chunk));
      // Counting does not depend on on_delta, so the log records are complete even without a
      // callback.
      counters.chunks++;
      counters.bytes += static_cast<int64_t>(chunk.size());
      counters.runes += runes;
      if (counters.first_chunk) {
        counters.first_chunk = false;
        with(log::Info())
            .Int("chunkBytes", static_cast<int64_t>(chunk.size()))
            .Int("chunkRunes", runes)
            .Dur("timeToFirstChunk", DurationMillis(SteadyClock::now() - start))
            .Msg("llm provider stream first chunk");
      }
      if (on_delta) {
        StreamDelta d;
        d.Content = std::string(chunk);
        on_delta(d);
      }
    };
    // Reasoning goes to the callback but not into the stream counters, which cover content alone.
    options.on_reasoning = [&](std::string_view chunk) {
      if (!on_delta || chunk.empty()) return;
      StreamDelta d;
      d.ReasoningContent = std::string(chunk);
      on_delta(d);
    };
  }

  // The caller's cancellation always applies. A blocking call is bounded as a whole by the
  // client; a stream by the wait for its head and each silence, never by its length.
  auto result = client_->GenerateContent(ctx, messages, options);
  if (!result) {
    // ctx.Err() tests true when there is no error, so ctxErr stays empty unless the context itself
    // reports one. That tells a cancelled call from a failing service.
    with(log::Warn())
        .Err(result.error())
        .Bool("stream", stream)
        .Str("ctxErr", ctx.Err() ? std::string() : ctx.Err().error().text())
        .Int("streamChunks", counters.chunks)
        .Int("streamBytes", counters.bytes)
        .Int("streamRunes", counters.runes)
        .Dur("duration", DurationMillis(SteadyClock::now() - start))
        .Msg("llm provider generate failed");
    return std::unexpected(result.error());
  }

  auto response = toModelResponse(&*result, model, tools_sent, base_url_);
  // In a stream, content may already have reached the callback when this fails. The caller then
  // gets the error and no Done delta, just as after a failed request above.
  if (!response) {
    with(log::Warn())
        .Err(response.error())
        .Bool("stream", stream)
        .Int("streamChunks", counters.chunks)
        .Int("streamBytes", counters.bytes)
        .Int("streamRunes", counters.runes)
        .Dur("duration", DurationMillis(SteadyClock::now() - start))
        .Msg("llm provider response conversion failed");
    return response;
  }
  // Only a warning: the answer is still returned as a success. Its reasoning is logged as a length
  // and a prefix cut with a limit of 300.
  if (base::IsBlank(response->Content) && !response->ReasoningContent.empty()) {
    log::Warn()
        .Str("adapter", kOpenAIAdapter)
        .Str("model", model)
        .Int("thinkingRunes", static_cast<int64_t>(base::RuneCount(response->ReasoningContent)))
        .Str("thinkingPrefix", trimRunesForLog(response->ReasoningContent, 300))
        .Msg("llm response content empty but reasoning/thinking content present");
  }
  with(log::Info())
      .Bool("stream", stream)
      .Int("streamChunks", counters.chunks)
      .Int("streamBytes", counters.bytes)
      .Int("streamRunes", counters.runes)
      .Int("outputRunes", static_cast<int64_t>(base::RuneCount(response->Content)))
      .Int("toolCalls", static_cast<int64_t>(response->ToolCalls.size()))
      .Int("inputTokens", response->InputTokens)
      .Int("outputTokens", response->OutputTokens)
      .Int("tokens", response->TokensUsed)
      .Dur("duration", DurationMillis(SteadyClock::now() - start))
      .Msg("llm provider generate done");

  // The Done delta comes last and only after a successful conversion. It carries the complete tool
  // calls but not the content, which was already sent in pieces.
  if (stream && on_delta) {
    StreamDelta done;
    done.Done = true;
    done.ToolCalls = response->ToolCalls;
    on_delta(done);
  }
  return response;
}

}  // namespace kelvanto::models
