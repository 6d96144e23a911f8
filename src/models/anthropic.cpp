// The Anthropic back-end's two calls: blocking and streamed.
#include "models/anthropic.h"

#include "base/json.h"
#include "base/secret_mask.h"
#include "base/text.h"
#include "models/reply_errors.h"

namespace kelvanto::models {

namespace {

bool IsSuccess(int status) { return status >= 200 && status < 300; }

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The body of an error reply, read only up to kAnthropicMaxErrorBodyBytes: once the cap is
// reached Add stops the exchange, and what was read so far is all the error text shows.
struct ErrorBody {
  std::string text;
  bool capped = false;

  Status Add(std::string_view chunk) {
    text.append(chunk);
    if (text.size() <= kAnthropicMaxErrorBodyBytes) return Ok();
    text.resize(base::CutBytesAtRune(text, kAnthropicMaxErrorBodyBytes).size());
    capped = true;
    return ErrKind(ErrorKind::kTooLarge, "error reply exceeds {} bytes", kAnthropicMaxErrorBodyBytes);
  }
};

// What a reply may quote of the request: the key (a refusal, a quota message naming it).
base::SecretMask KeyMask(const std::string& api_key) { return base::SecretSet().Value(api_key).Masker(); }

// A refusal, with the wait its Retry-After header asks for before it.
Error StatusError(const httpclient::Response& head, std::string_view body, const std::string& api_key) {
  return WithRetryAfter(Error(fmt::format("API error (status {}): {}", head.status, KeyMask(api_key).Mask(body))),
                        head);
}

bool IsEventStream(std::string_view content_type) {
  return base::ToLower(content_type).find("event-stream") != std::string::npos;
}

// The first bytes of a body, kept to be quoted should it hold no answer.
void KeepStart(std::string& start, std::string_view chunk) {
  if (start.size() < kUnexpectedReplyQuoteBytes) start.append(chunk.substr(0, kUnexpectedReplyQuoteBytes - start.size()));
}

}  // namespace

AnthropicProvider::AnthropicProvider(std::string api_key, std::string base_url, std::string model)
    : apiKey_(std::move(api_key)),
      baseURL_(TrimTrailingSlashes(base::IsBlank(base_url) ? std::string(kAnthropicDefaultBaseURL)
                                                            : std::move(base_url))),
      model_(std::move(model)),
      client_(httpclient::NewNoKeepAliveTransport(httpclient::ClientOptions{})) {}

std::shared_ptr<AnthropicProvider> NewAnthropicProvider(std::string api_key, std::string base_url,
                                                        std::string model) {
  return std::make_shared<AnthropicProvider>(std::move(api_key), std::move(base_url), std::move(model));
}

Result<Response> AnthropicProvider::Call(const Context& ctx, const Request& req) {
  if (apiKey_.empty()) return Err("anthropic API key not configured");
  const std::string model = anthropic::resolveModel(req, model_);
  std::string body = base::DumpJson(anthropic::buildRequestBody(req, model, false));
  const httpclient::Request http = anthropic::newRequest(baseURL_, apiKey_, std::move(body));

  std::optional<httpclient::Response> got_head;
  int status = 0;
  std::string reply;
  ErrorBody error_body;
  auto on_headers = [&](const httpclient::Response& head) -> Status {
    got_head = head;
    status = head.status;
    return Ok();
  };
  bool refused_body = false;  // our own bound stopped the read, not the connection
  auto on_chunk = [&](std::string_view chunk) -> Status {
    if (!IsSuccess(status)) return error_body.Add(chunk);
    if (chunk.size() > kAnthropicMaxReplyBytes - reply.size()) {
      refused_body = true;
      return ErrKind(ErrorKind::kTooLarge, "response body exceeds {} bytes", kAnthropicMaxReplyBytes);
    }
    reply.append(chunk);
    return Ok();
  };
  auto head = client_.Stream(ctx, http, on_headers, on_chunk);
  if (!got_head) return Wrap(head.error(), "anthropic request");
  if (!head && !error_body.capped) {
    if (Status live = ctx.Err(); !live) return std::unexpected(live.error());
    const bool cut = IsSuccess(status) && !refused_body;
    return Wrap(cut ? AnswerCut(head.error()) : head.error(), "read anthropic response");
  }
  if (!IsSuccess(status)) return std::unexpected(StatusError(*got_head, error_body.text, apiKey_));

  auto decoded = anthropic::decodeAnthropicResponse(reply);
  if (!decoded) {
    // A page, or a body of another kind, where the API's JSON was expected: named as such.
    const std::string_view type = got_head->Header("Content-Type").value_or("");
    if (IsWebPage(type, reply)) return std::unexpected(WebPageError(status, type, reply, KeyMask(apiKey_)));
    if (base::ToLower(type).find("json") == std::string::npos)
      return std::unexpected(NotAnAnswerError(status, type, reply, KeyMask(apiKey_)));
    return Wrap(KeyMask(apiKey_).Mask(decoded.error()), "parse anthropic response");
  }
  if (decoded->hasError) {
    return std::unexpected(KeyMask(apiKey_).Mask(Error("API error: " + decoded->errorMessage + decoded->errorWords)));
  }
  return anthropic::toUnifiedResponse(*decoded, baseURL_, model);
}

Result<Response> AnthropicProvider::CallStream(const Context& ctx, const Request& req,
                                               const StreamCallback& on_delta) {
  if (apiKey_.empty()) return Err("anthropic API key not configured");
  const std::string model = anthropic::resolveModel(req, model_);
  std::string body = base::DumpJson(anthropic::buildRequestBody(req, model, true));
  const httpclient::Request http = anthropic::newRequest(baseURL_, apiKey_, std::move(body));

  anthropic::StreamDecoder decoder(ctx, on_delta, KeyMask(apiKey_));
  std::optional<httpclient::Response> got_head;
  int status = 0;
  ErrorBody error_body;
  std::string start;  // the body's first bytes
  bool whole = false;  // a JSON body: the server ignored "stream"
  std::string whole_body;
  bool refused_body = false;  // our own reading stopped the body, not the connection
  auto on_headers = [&](const httpclient::Response& head) -> Status {
    got_head = head;
    status = head.status;
    whole = WholeJsonBody(head);
    return Ok();
  };
  auto on_chunk = [&](std::string_view chunk) -> Status {
    if (!IsSuccess(status)) return error_body.Add(chunk);
    KeepStart(start, chunk);
    if (whole) {
      if (chunk.size() > kAnthropicMaxReplyBytes - whole_body.size()) {
        refused_body = true;
        return ErrKind(ErrorKind::kTooLarge, "response body exceeds {} bytes", kAnthropicMaxReplyBytes);
      }
      whole_body.append(chunk);
      return Ok();
    }
    Status fed = decoder.Feed(chunk);
    if (!fed) refused_body = true;
    return fed;
  };
  auto head = client_.Stream(ctx, http, on_headers, on_chunk);
  if (!got_head) return Wrap(head.error(), "anthropic stream request");
  if (!IsSuccess(status)) {
    // A failed read leaves the quoted body empty; a capped one keeps what was read.
    if (!head && !error_body.capped) error_body.text.clear();
    return std::unexpected(StatusError(*got_head, error_body.text, apiKey_));
  }

  if (whole && head) {
    // A server that ignores "stream" and sends its whole message: that message is the answer,
    // handed on as one piece. JSON of another shape is still no answer.
    const std::string_view type = got_head->Header("Content-Type").value_or("");
    auto decoded = anthropic::decodeAnthropicResponse(whole_body);
    if (!decoded || decoded->content.empty()) {
      // The API's own error object names its type; another server's error JSON is no answer.
      if (decoded && decoded->hasError && !decoded->errorType.empty())
        return std::unexpected(KeyMask(apiKey_).Mask(Error("API error: " + decoded->errorMessage + decoded->errorWords)));
      return std::unexpected(NotAnAnswerError(status, type, whole_body, KeyMask(apiKey_)));
    }
    Response resp = anthropic::toUnifiedResponse(*decoded, baseURL_, model);
    if (on_delta) {
      if (!resp.ReasoningContent.empty()) {
        StreamDelta thought;
        thought.ReasoningContent = resp.ReasoningContent;
        on_delta(thought);
      }
      if (!resp.Content.empty()) {
        StreamDelta piece;
        piece.Content = resp.Content;
        on_delta(piece);
      }
      StreamDelta done;
      done.ToolCalls = resp.ToolCalls;
      done.Done = true;
      on_delta(done);
    }
    return resp;
  }

  Status read = head ? decoder.Finish()
                     : Status(std::unexpected(refused_body ? head.error() : AnswerCut(head.error())));
  if (!read) {
    if (decoder.streamError()) return std::unexpected(*decoder.streamError());
    // Ended by the caller: the context's own error, whatever the transport made of it.
    if (Status live = ctx.Err(); !live) return std::unexpected(live.error());
    // Read whole, and not one event in it: a page (a proxy's sign-in page, the provider's
    // website), or a body of another kind; retrying cannot help, so it is not called a cut.
    const std::string_view type = got_head->Header("Content-Type").value_or("");
    if (head && !decoder.sawEvent()) {
      if (IsWebPage(type, start)) return std::unexpected(WebPageError(status, type, "", KeyMask(apiKey_)));
      if (!IsEventStream(type)) return std::unexpected(NotAnAnswerError(status, type, start, KeyMask(apiKey_)));
    }
    return Wrap(read.error(), "read anthropic stream");
  }

  Response resp;
  resp.Content = decoder.content();
  resp.ToolCalls = decoder.toolCalls();
  resp.InputTokens = decoder.inputTokens();
  resp.OutputTokens = decoder.outputTokens();
  resp.TokensUsed = resp.InputTokens + resp.OutputTokens;
  resp.Model = model;
  resp.Provider = baseURL_;
  resp.StoppedByLength = decoder.stoppedByLength();
  if (on_delta) {
    StreamDelta done;
    done.ToolCalls = resp.ToolCalls;
    done.Done = true;
    on_delta(done);
  }
  return resp;
}

}  // namespace kelvanto::models
