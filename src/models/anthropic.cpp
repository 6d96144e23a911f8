// The Anthropic back-end's two calls: blocking and streamed.
#include "models/anthropic.h"

#include "base/json.h"
#include "base/secret_mask.h"
#include "base/text.h"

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

Error StatusError(int status, std::string_view body, const std::string& api_key) {
  return Error(fmt::format("API error (status {}): {}", status, KeyMask(api_key).Mask(body)));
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

  bool got_head = false;
  int status = 0;
  std::string reply;
  ErrorBody error_body;
  auto on_headers = [&](const httpclient::Response& head) -> Status {
    got_head = true;
    status = head.status;
    return Ok();
  };
  auto on_chunk = [&](std::string_view chunk) -> Status {
    if (!IsSuccess(status)) return error_body.Add(chunk);
    if (chunk.size() > kAnthropicMaxReplyBytes - reply.size())
      return ErrKind(ErrorKind::kTooLarge, "response body exceeds {} bytes", kAnthropicMaxReplyBytes);
    reply.append(chunk);
    return Ok();
  };
  auto head = client_.Stream(ctx, http, on_headers, on_chunk);
  if (!got_head) return Wrap(head.error(), "anthropic request");
  if (!head && !error_body.capped) return Wrap(head.error(), "read anthropic response");
  if (!IsSuccess(status)) return std::unexpected(StatusError(status, error_body.text, apiKey_));

  auto decoded = anthropic::decodeAnthropicResponse(reply);
  if (!decoded) return Wrap(KeyMask(apiKey_).Mask(decoded.error()), "parse anthropic response");
  if (decoded->hasError) return std::unexpected(KeyMask(apiKey_).Mask(Error("API error: " + decoded->errorMessage)));
  return anthropic::toUnifiedResponse(*decoded, baseURL_, model);
}

Result<Response> AnthropicProvider::CallStream(const Context& ctx, const Request& req,
                                               const StreamCallback& on_delta) {
  if (apiKey_.empty()) return Err("anthropic API key not configured");
  const std::string model = anthropic::resolveModel(req, model_);
  std::string body = base::DumpJson(anthropic::buildRequestBody(req, model, true));
  const httpclient::Request http = anthropic::newRequest(baseURL_, apiKey_, std::move(body));

  anthropic::StreamDecoder decoder(ctx, on_delta, KeyMask(apiKey_));
  bool got_head = false;
  int status = 0;
  ErrorBody error_body;
  auto on_headers = [&](const httpclient::Response& head) -> Status {
    got_head = true;
    status = head.status;
    return Ok();
  };
  auto on_chunk = [&](std::string_view chunk) -> Status {
    if (!IsSuccess(status)) return error_body.Add(chunk);
    return decoder.Feed(chunk);
  };
  auto head = client_.Stream(ctx, http, on_headers, on_chunk);
  if (!got_head) return Wrap(head.error(), "anthropic stream request");
  if (!IsSuccess(status)) {
    // A failed read leaves the quoted body empty; a capped one keeps what was read.
    if (!head && !error_body.capped) error_body.text.clear();
    return std::unexpected(StatusError(status, error_body.text, apiKey_));
  }

  Status read = head ? decoder.Finish() : Status(std::unexpected(head.error()));
  if (!read) {
    if (decoder.streamError()) return std::unexpected(*decoder.streamError());
    // Ended by the caller: the context's own error, whatever the transport made of it.
    if (Status live = ctx.Err(); !live) return std::unexpected(live.error());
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
  if (on_delta) {
    StreamDelta done;
    done.ToolCalls = resp.ToolCalls;
    done.Done = true;
    on_delta(done);
  }
  return resp;
}

}  // namespace kelvanto::models
