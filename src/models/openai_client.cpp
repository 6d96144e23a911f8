// The HTTP exchange of the chat-completions client, with its trace records: the request,
// the response head and the end of the body, so a slow or broken endpoint can be diagnosed
// from the log alone.
#include <chrono>

#include "base/log.h"
#include "base/secret_mask.h"
#include "base/text.h"
#include "base/url.h"
#include "models/openai_client.h"
#include "models/reply_errors.h"

namespace kelvanto::models {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string NowHex() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return fmt::format("{:x}", static_cast<uint64_t>(ns));
}

struct URLParts {
  std::string scheme;
  std::string host;
  std::string path;
};

URLParts SplitURL(std::string_view url) {
  URLParts out;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    out.path = std::string(url);
    return out;
  }
  out.scheme = base::ToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  size_t slash = rest.find_first_of("/?#");
  out.host = std::string(rest.substr(0, slash));
  if (size_t at = out.host.rfind('@'); at != std::string::npos) out.host.erase(0, at + 1);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  out.path = std::string(path.substr(0, path.find_first_of("?#")));
  return out;
}

// The first non-blank value among the named headers, trimmed.
std::string FirstHeader(const httpclient::Response& head, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    for (const auto& h : head.headers) {
      if (!httpclient::HeaderNameEqual(h.name, name)) continue;
      std::string_view v = base::TrimSpace(h.value);
      if (!v.empty()) return std::string(v);
    }
  }
  return "";
}

std::string JoinedHeader(const httpclient::Response& head, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& h : head.headers) {
    if (httpclient::HeaderNameEqual(h.name, name)) values.push_back(h.value);
  }
  return base::Join(values, ",");
}

std::string ContextErrorString(const Context& ctx) {
  Status st = ctx.Err();
  return st ? std::string() : st.error().text();
}

// What one exchange records for its trace log records.
struct Trace {
  std::string id = NowHex();
  std::string base_url;
  std::string model;
  SteadyClock::time_point start = SteadyClock::now();
  SteadyClock::duration header_duration{};
  int status = 0;
  int64_t body_bytes = 0;
  int64_t body_reads = 0;
  bool finished = false;

  log::Event With(log::Event e) const {
    e.Str("adapter", kOpenAIAdapter).Str("model", model).Str("baseURL", base::RedactURL(base_url)).Str("traceID", id);
    return e;
  }

  // The one record of the end of the body: "eof", "read_error", "close" or "close_error".
  void Finish(std::string_view reason, const Error* err = nullptr) {
    if (finished) return;
    finished = true;
    const auto total = SteadyClock::now() - start;
    log::Event e = err ? log::Warn() : log::Info();
    if (err) e.Err(*err);
    With(std::move(e))
        .Int("statusCode", status)
        .Str("reason", reason)
        .Int("bodyBytes", body_bytes)
        .Int("bodyReads", body_reads)
        .Dur("headerDuration", DurationMillis(header_duration))
        .Dur("bodyDuration", DurationMillis(total - header_duration))
        .Dur("totalDuration", DurationMillis(total))
        .Msg("llm http response body finished");
  }
};

bool HasHTTPScheme(std::string_view url) {
  const std::string lower = base::ToLower(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// Blocking calls: the time-out bounds the whole exchange. Streamed calls: it bounds the wait
// for the response head and every silence after it, never the length of a lively stream.
httpclient::ClientOptions TransportOptions(std::chrono::nanoseconds timeout, bool streaming) {
  const auto bound = timeout.count() > 0 ? std::chrono::ceil<std::chrono::milliseconds>(timeout)
                                         : std::chrono::milliseconds{0};
  httpclient::ClientOptions o;
  if (streaming) {
    o.response_timeout = bound;
    o.idle_timeout = bound;
  } else {
    o.timeout = bound;
  }
  o.max_body_bytes = 0;  // the exchange caps what it keeps itself
  return o;
}

}  // namespace

ChatClient::ChatClient(std::string api_key, std::string base_url, std::string model, std::chrono::nanoseconds timeout)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      model_(std::move(model)),
      timeout_(timeout),
      blocking_(httpclient::NewNoKeepAliveTransport(TransportOptions(timeout, false))),
      streaming_(httpclient::NewNoKeepAliveTransport(TransportOptions(timeout, true))) {}

Result<ChatClient> ChatClient::New(std::string api_key, std::string base_url, std::string model,
                                   std::chrono::nanoseconds timeout) {
  if (!HasHTTPScheme(base_url)) return Err("base URL {} is not an http or https address", base::Quote(base::RedactURL(base_url)));
  return ChatClient(std::move(api_key), std::move(base_url), std::move(model), timeout);
}

Result<ChatResult> ChatClient::GenerateContent(const Context& ctx, const std::vector<ChatMessage>& messages,
                                               const ChatOptions& options) const {
  ChatOptions opts = options;
  if (opts.model.empty()) opts.model = model_;
  const bool streaming = opts.streaming();
  httpclient::Request req = httpclient::NewRequest("POST", base_url_ + "/chat/completions",
                                                   base::DumpJson(BuildChatRequestBody(messages, opts)));
  req.SetHeader("Content-Type", "application/json");
  req.SetHeader("Authorization", "Bearer " + api_key_);
  req.SetHeader("Accept-Language", "zh-CN");

  Trace trace;
  trace.base_url = base_url_;
  trace.model = model_;
  bool thinking = false;
  if (auto inspected = inspectDeepSeekV4ThinkingRequest(req.method, req.body)) {
    thinking = *inspected;
  } else {
    trace.With(log::Warn()).Err(inspected.error()).Msg("llm http request deepseek thinking compatibility patch failed");
  }
  const URLParts url = SplitURL(req.url);
  trace.With(log::Info())
      .Str("method", req.method)
      .Str("scheme", url.scheme)
      .Str("host", url.host)
      .Str("path", url.path)
      .Str("proto", "HTTP/1.1")
      .Str("contentType", "application/json")
      .Int("contentLength", static_cast<int64_t>(req.body.size()))
      .Bool("requestClose", true)
      .Bool("disableKeepAlives", true)
      .Bool("deepSeekThinkingConfigured", thinking)
      .Msg("llm http request start");

  std::optional<httpclient::Response> head;
  std::string body;              // the blocking answer, or the error body
  bool error_body_cut = false;   // stopped reading a long error body on purpose
  std::optional<Error> local;    // a failure of our own while reading the body
  // What the server may quote back of the request in an error: the key.
  const base::SecretMask mask = base::SecretSet().Value(api_key_).Masker();
  ChatStreamReader reader(opts, mask);

  auto on_headers = [&](const httpclient::Response& h) -> Status {
    head = h;
    trace.status = h.status;
    trace.header_duration = SteadyClock::now() - trace.start;
    trace.With(h.status >= 400 ? log::Warn() : log::Info())
        .Int("statusCode", h.status)
        .Str("status", fmt::format("{} {}", h.status, h.reason))
        .Str("proto", h.proto)
        .Str("contentType", std::string(h.Header("Content-Type").value_or("")))
        .Str("server", std::string(h.Header("Server").value_or("")))
        .Str("requestID", FirstHeader(h, {"X-Request-ID", "X-Request-Id", "X-Trace-ID", "X-Trace-Id"}))
        .Str("upstreamStatus",
             FirstHeader(h, {"X-APISIX-Upstream-Status", "X-Apisix-Upstream-Status", "X-Upstream-Status"}))
        .Str("contentLength", std::string(h.Header("Content-Length").value_or("")))
        .Str("transferEncoding", JoinedHeader(h, "Transfer-Encoding"))
        .Bool("responseClose", true)
        .Dur("headerDuration", DurationMillis(trace.header_duration))
        .Msg("llm http response headers");
    return Ok();
  };
  auto on_chunk = [&](std::string_view chunk) -> Status {
    trace.body_bytes += static_cast<int64_t>(chunk.size());
    trace.body_reads++;
    if (head->status != 200) {
      const size_t room = kChatMaxErrorBodyBytes - body.size();
      body.append(chunk.substr(0, room));
      if (chunk.size() >= room) {
        error_body_cut = true;
        return ErrKind(ErrorKind::kTooLarge, "error body exceeds {} bytes", kChatMaxErrorBodyBytes);
      }
      return Ok();
    }
    if (streaming && !WholeJsonBody(*head)) {
      // The start of the body, quoted should it hold no answer at all.
      if (body.size() < kUnexpectedReplyQuoteBytes) body.append(chunk.substr(0, kUnexpectedReplyQuoteBytes - body.size()));
      Status st = reader.Feed(chunk);
      if (!st) local = st.error();
      return st;
    }
    if (chunk.size() > kChatMaxReplyBytes - body.size()) {
      local = Error(fmt::format("response body exceeds {} bytes", kChatMaxReplyBytes), ErrorKind::kTooLarge);
      return std::unexpected(*local);
    }
    body.append(chunk);
    return Ok();
  };

  const httpclient::Client& http = streaming ? streaming_ : blocking_;
  auto sent = http.Stream(ctx, req, on_headers, on_chunk);
  const auto elapsed = SteadyClock::now() - trace.start;

  // Failures of the caller's context come first: they explain every other failure.
  auto context_failure = [&]() -> std::optional<Error> {
    Status st = ctx.Err();
    if (st) return std::nullopt;
    if (is(st.error(), ErrorKind::kCanceled)) return Error("request cancelled", ErrorKind::kCanceled);
    return Error("request timeout: API call exceeded deadline", ErrorKind::kDeadline);
  };

  if (!head) {
    const Error cause = sent ? Error("no response") : sent.error();
    trace.With(log::Warn())
        .Err(cause)
        .Str("method", req.method)
        .Str("host", url.host)
        .Str("path", url.path)
        .Str("ctxErr", ContextErrorString(ctx))
        .Dur("headerDuration", DurationMillis(elapsed))
        .Msg("llm http request failed before response headers");
    if (auto c = context_failure()) return std::unexpected(*c);
    if (is(cause, ErrorKind::kDeadline)) {
      // Our own bound on waiting for the answer, or a lower-level network time-out.
      if (timeout_.count() > 0 && elapsed >= timeout_)
        return ErrKind(ErrorKind::kDeadline, "request timeout: API call exceeded deadline");
      return ErrKind(ErrorKind::kDeadline, "request timeout: network operation exceeded timeout");
    }
    // The cause says what kind of failure it was (a name no resolver knows, a refused redirect,
    // a refused connection); without it every one of them reads as a server that did not answer.
    return std::unexpected(Error("network error: failed to reach API server: " + mask.Mask(cause).text(),
                                 ErrorKind::kUnavailable));
  }

  if (head->status != 200) {
    if (error_body_cut) {
      trace.Finish("close");
    } else if (sent) {
      trace.Finish("eof");
    } else {
      trace.Finish("read_error", &sent.error());
    }
    return std::unexpected(WithRetryAfter(Error(ChatStatusErrorText(head->status, body, mask)), *head));
  }

  if (!sent) {
    const Error cause = mask.Mask(local ? *local : sent.error());
    trace.Finish("read_error", &cause);
    const std::optional<Error> c = context_failure();
    if (c && is(*c, ErrorKind::kCanceled)) return std::unexpected(*c);
    // A failure of the connection (not of our own reading) after the head: the answer was cut.
    const Error said = local ? cause : AnswerCut(cause);
    if (streaming) return Wrap(said, "error reading streaming response");
    if (c) return std::unexpected(*c);
    if (is(cause, ErrorKind::kDeadline) && timeout_.count() > 0 && elapsed >= timeout_)
      return ErrKind(ErrorKind::kDeadline, "request timeout: API call exceeded deadline");
    return Wrap(said, "error reading response");
  }
  trace.Finish("eof");

  // A web app's page where its API was expected (the site's address, not the API's) fails to
  // read as an answer; it is said to be a page, not a broken or cut answer. So is a body of
  // another kind that held no event at all (plain text, JSON of another shape): the server
  // answered in full, with something that is no answer.
  const std::string type(head->Header("Content-Type").value_or(""));
  const bool html = IsWebPage(type, body);
  if (streaming && WholeJsonBody(*head)) {
    // A server that ignores "stream" and sends its whole answer: that answer is the answer,
    // handed on as one piece. JSON of another shape is still no answer.
    auto whole = ParseChatResponse(body);
    if (!whole || whole->choices.empty()) {
      return std::unexpected(NotAnAnswerError(head->status, type, body, mask));
    }
    const ChatChoice& first = whole->choices.front();
    if (const Json* r = base::ExactMember(first.generation_info, "ReasoningContent");
        r && r->is_string() && opts.on_reasoning) {
      opts.on_reasoning(r->get_ref<const std::string&>());
    }
    if (opts.on_content && !first.content.empty()) opts.on_content(first.content);
    return whole;
  }
  if (streaming) {
    if (Status st = reader.Finish(); !st) {
      if (html && reader.Result().choices.empty()) return std::unexpected(WebPageError(head->status, type, "", mask));
      if (!reader.SawData() && base::ToLower(type).find("event-stream") == std::string::npos)
        return std::unexpected(NotAnAnswerError(head->status, type, body, mask));
      return Wrap(st.error(), "error reading streaming response");
    }
    return reader.Result();
  }
  auto parsed = ParseChatResponse(body);
  if (!parsed && html) return std::unexpected(WebPageError(head->status, type, body, mask));
  if (!parsed) return std::unexpected(mask.Mask(parsed.error()));
  return parsed;
}

}  // namespace kelvanto::models
