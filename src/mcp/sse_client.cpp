#include "mcp/sse_client.h"

#include <algorithm>

#include "base/log.h"
#include "base/secret_mask.h"
#include "base/text.h"
#include "base/url.h"

namespace kelvanto::mcp {

namespace {

// Where "scheme://host:port" of an http(s) URL ends, and its parts; nullopt when it is none.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> OriginOf(std::string_view url) {
  url = base::TrimSpace(url);
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Origin o;
  o.scheme = base::ToLower(url.substr(0, sep));
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (authority.size() > close + 1) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  o.host = base::ToLower(host);
  o.port = port.empty() ? (o.scheme == "https" ? "443" : "80") : std::string(port);
  return o;
}

constexpr std::string_view kNotEventStream = "mcp: GET answered without an event stream";

}  // namespace

EventStreamReader::EventStreamReader(size_t max_event_bytes)
    : max_(max_event_bytes), lines_(max_event_bytes, httpclient::LineSplitter::Overlong::kCut) {}

Status EventStreamReader::Complete(const EventFunc& on_event) {
  if (id_) last_id_ = id_;
  Event done{std::move(name_), std::move(data_), cut_};
  name_.clear();
  data_.clear();
  has_data_ = false;
  cut_ = false;
  return on_event(done);
}

Status EventStreamReader::Line(std::string_view line, bool cut, const EventFunc& on_event) {
  if (line.empty() && !cut) return Complete(on_event);
  if (line.starts_with("event:")) {
    name_ = std::string(base::TrimSpace(line.substr(6)));
  } else if (line.starts_with("data:")) {
    if (has_data_) data_ += '\n';
    data_ += base::TrimSpace(line.substr(5));
    has_data_ = true;
    if (cut || data_.size() > max_) {
      // The rest is passed over; the first bytes still tell which call it answers.
      cut_ = true;
      if (data_.size() > max_) data_.resize(max_);
    }
  } else if (line.starts_with("id:")) {
    // An id with a NUL is ignored, as event-stream readers do; it could not be sent back.
    const std::string_view id = base::TrimSpace(line.substr(3));
    if (!cut && id.find('\0') == std::string_view::npos) id_ = std::string(id);
  } else if (line.starts_with("retry:")) {
    const std::string_view ms = base::TrimSpace(line.substr(6));
    // Only digits count; beyond a day it is a day (the call's own limit ends it sooner).
    if (!ms.empty() && ms.size() <= 12 && std::all_of(ms.begin(), ms.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      retry_ = std::min(std::chrono::milliseconds(std::stoll(std::string(ms))), std::chrono::milliseconds(86'400'000));
    }
  }
  return Ok();
}

Status EventStreamReader::Feed(std::string_view chunk, const EventFunc& on_event) {
  return lines_.Feed(chunk, [&](std::string_view line) { return Line(line, lines_.cut(), on_event); });
}

Status EventStreamReader::Finish(const EventFunc& on_event, bool flush_partial) {
  KV_TRY(lines_.Finish([&](std::string_view line) { return Line(line, lines_.cut(), on_event); }));
  if (flush_partial) return Complete(on_event);
  return Ok();
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    // Names with characters outside the token set are left as they are.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos)) {
      return out;
    }
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool IsLikelyStreamableHTTPEndpoint(std::string_view url) {
  url = base::TrimSpace(url);
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view rest = url.substr(sep + 3);
  auto path_at = rest.find_first_of("/?#");
  if (path_at == std::string_view::npos || rest[path_at] != '/') return false;
  std::string_view path = rest.substr(path_at);
  path = path.substr(0, path.find_first_of("?#"));
  while (path.ends_with('/')) path.remove_suffix(1);
  return path == "/mcp";
}

bool IsStreamableHTTPGetFallbackError(const Error& err) {
  const std::string text = base::ToLower(err.text());
  // libcurl's words for a connection that ended before (or inside) the response: "Empty
  // reply from server" is the end of input, "transfer closed with ..." an unexpected one.
  return text.ends_with(": eof") || text.find("unexpected eof") != std::string::npos ||
         text.find("empty reply from server") != std::string::npos ||
         text.find("transfer closed with") != std::string::npos ||
         text.find("connection reset by peer") != std::string::npos ||
         text.find("server closed idle connection") != std::string::npos;
}

std::optional<Result<jsonrpc::Message>> ReplyInEvent(const EventStreamReader::Event& e, int64_t id, size_t bound,
                                                     const base::SecretMask& secrets,
                                                     const std::function<void(const jsonrpc::Message&)>& on_request) {
  if (!(e.name.empty() || e.name == "message") || base::IsBlank(e.data)) return std::nullopt;
  if (e.cut) {
    if (jsonrpc::PeekId(e.data) == id) return std::unexpected(OverlongReply(bound));
    return std::nullopt;
  }
  auto found = FindReply(e.data, id, on_request, /*unparsed_fails=*/true);
  if (found && !*found) {
    return std::unexpected(Error("parse SSE JSON-RPC response: " + ParserSaid(found->error().text(), secrets),
                                 found->error().kind()));
  }
  return found;
}

Result<std::optional<jsonrpc::Message>> ParseSSERPCResponse(std::string_view body, int64_t id, size_t max_event_bytes,
                                                            const base::SecretMask& secrets) {
  EventStreamReader reader(max_event_bytes);
  std::optional<Result<jsonrpc::Message>> outcome;
  auto handle = [&](const EventStreamReader::Event& e) -> Status {
    outcome = ReplyInEvent(e, id, max_event_bytes, secrets);
    return outcome ? Err("found") : Ok();  // ends the parse: what follows the reply is not read
  };
  if (reader.Feed(body, handle)) (void)reader.Finish(handle, /*flush_partial=*/true);
  if (!outcome) return std::optional<jsonrpc::Message>();
  if (!*outcome) return std::unexpected(outcome->error());
  return std::optional<jsonrpc::Message>(std::move(**outcome));
}

// --- The classic event stream, shared with its reader thread.

struct SSEClient::StreamState {
  std::mutex mu;
  std::condition_variable cv;
  bool head = false;        // the GET's response head arrived
  int status = 0;           // ... with this status
  bool open = false;        // ... and it opened an event stream
  bool ended = false;       // the exchange is over
  std::optional<Error> failure;  // how the GET failed before any response
  std::optional<std::string> endpoint;  // the first "endpoint" event's data
  std::optional<std::string> last_id;   // the id of the last event read, when events had one
};

SSEClient::SSEClient(std::string url, std::map<std::string, std::string> headers, SseOptions options)
    : headers_(std::move(headers)),
      options_(options),
      http_(httpclient::NewNoKeepAliveTransport({})),
      post_http_(httpclient::NewNoKeepAliveTransport({.timeout = options.post_timeout})),
      answers_([this](const Context& ctx, const std::string& text) { return PostMessage(ctx, text); }) {
  base_url_ = std::move(url);
  while (base_url_.ends_with('/')) base_url_.pop_back();
}

SSEClient::~SSEClient() { (void)Close(); }

bool SSEClient::Alive() const { return alive_.load(); }

std::string SSEClient::Failure() const {
  std::lock_guard lock(failure_mu_);
  return failure_;
}

Status SSEClient::Close() {
  alive_.store(false);
  answers_.Stop();
  if (cancel_stream_) cancel_stream_();
  if (stream_thread_.joinable()) stream_thread_.join();
  return Ok();
}

Status SSEClient::Initialize(const Context& ctx) {
  bool get_refused = false;  // the server said it offers no event stream at this URL
  if (IsLikelyStreamableHTTPEndpoint(base_url_)) {
    SetEndpoint(base_url_);
  } else {
    KV_TRY(OpenClassic(ctx, classic_, get_refused));
    if (!classic_) SetEndpoint(base_url_);
  }
  KV_TRY(DoInitHandshake(ctx));
  if (!classic_ && !get_refused) OpenServerStream();
  return Ok();
}

void SSEClient::SetEndpoint(std::string endpoint) {
  endpoint_ = std::move(endpoint);
  endpoint_set_.store(true, std::memory_order_release);
}

Status SSEClient::OpenClassic(const Context& ctx, bool& classic, bool& refused) {
  httpclient::Request req = httpclient::NewRequest("GET", base_url_);
  req.SetHeader("Accept", "text/event-stream");
  for (const auto& [name, value] : headers_) req.SetHeader(CanonicalHeaderKey(name), value);

  auto state = StartStream(std::move(req));

  std::stop_callback wake(ctx.StopToken(), [state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  auto wait_step = [&] {
    if (auto d = ctx.Deadline()) state->cv.wait_until(lock, *d);
    else state->cv.wait(lock);
  };
  // The response head, or the GET's failure.
  while (!state->head && !state->ended) {
    if (Status st = ctx.Err(); !st) {
      lock.unlock();
      (void)Close();
      return st;
    }
    wait_step();
  }
  if (!state->head) {
    Error failure = state->failure.value_or(Error("EOF"));
    lock.unlock();
    if (stream_thread_.joinable()) stream_thread_.join();
    if (IsStreamableHTTPGetFallbackError(failure)) {
      log::Debug().Err(failure).Str("url", base::RedactURL(base_url_)).Msg("MCP SSE GET failed; trying Streamable HTTP POST fallback");
      return Ok();
    }
    return Wrap(failure, "SSE connect");
  }
  if (!state->open) {
    refused = state->status == 405;
    lock.unlock();
    if (stream_thread_.joinable()) stream_thread_.join();
    return Ok();
  }
  classic = true;
  const auto give_up = Context::Clock::now() + options_.endpoint_wait;
  while (!state->endpoint && !state->ended) {
    if (Status st = ctx.Err(); !st) return st;
    if (Context::Clock::now() >= give_up) return Err("timeout waiting for SSE endpoint event");
    auto until = give_up;
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    state->cv.wait_until(lock, until);
  }
  if (!state->endpoint || base::IsBlank(*state->endpoint)) return Err("SSE stream closed without sending endpoint");
  std::string announced = *state->endpoint;
  lock.unlock();
  return UseEndpoint(announced);
}

Status SSEClient::UseEndpoint(const std::string& announced) {
  std::string ep = announced;
  if (ep.starts_with('/')) {
    size_t slash = base_url_.size() > 8 ? base_url_.find('/', 8) : std::string::npos;
    ep = (slash == std::string::npos ? base_url_ : base_url_.substr(0, slash)) + ep;
  } else {
    auto want = OriginOf(base_url_);
    auto got = OriginOf(ep);
    if (!want || !got || !(*want == *got)) return Err("SSE endpoint origin mismatch: {}", base::RedactURL(announced));
  }
  SetEndpoint(ep);
  log::Debug().Str("endpoint", base::RedactURL(endpoint_)).Msg("SSE endpoint discovered");
  return Ok();
}

std::shared_ptr<SSEClient::StreamState> SSEClient::StartStream(httpclient::Request req) {
  auto state = std::make_shared<StreamState>();
  auto [conn_ctx, cancel] = Context::Background().WithCancel();
  cancel_stream_ = cancel;
  // The stream lives under the connection's own context: Close ends it, Initialize's does not.
  stream_thread_ = std::thread([this, req = std::move(req), conn_ctx = conn_ctx, state] { ReadStream(req, conn_ctx, true, state); });
  return state;
}

void SSEClient::OpenServerStream() {
  if (stream_thread_.joinable()) stream_thread_.join();  // the probe's, over by now
  auto [conn_ctx, cancel] = Context::Background().WithCancel();
  cancel_stream_ = cancel;
  // In the background: a server slow to answer the GET, or that never does, delays nothing.
  stream_thread_ = std::thread([this, conn_ctx = conn_ctx] { KeepServerStream(conn_ctx); });
}

void SSEClient::KeepServerStream(const Context& conn_ctx) {
  auto pause = options_.stream_reopen;
  std::optional<std::string> last_id;  // reopened, the stream goes on after the last event read
  while (!conn_ctx.Done() && alive_.load()) {
    httpclient::Request req = httpclient::NewRequest("GET", endpoint_);
    req.SetHeader("Accept", "text/event-stream");
    ApplyHeaders(req);  // the session too: the stream belongs to it
    if (last_id) req.SetHeader("Last-Event-ID", *last_id);
    auto state = std::make_shared<StreamState>();
    ReadStream(std::move(req), conn_ctx, false, state);
    bool opened, offers_none;
    {
      std::lock_guard lock(state->mu);
      opened = state->open;
      if (state->last_id) last_id = state->last_id;
      // Any other answer than an event stream says the server has none to offer; a session it
      // no longer knows (400 or 404 while the next call renews it), a busy or failing server,
      // or a connection that failed are tried again.
      offers_none = state->head && !state->open && state->status != 400 && state->status != 404 &&
                    state->status != 408 && state->status != 429 && state->status < 500;
    }
    if (offers_none) return;
    // The stream ends by a proxy's idle limit or the server's restart of it: it is reopened, and
    // later each time after longer, while it cannot be opened.
    pause = opened ? options_.stream_reopen : std::min(pause * 2, options_.stream_reopen_max);
    if (!conn_ctx.SleepFor(pause)) return;
  }
}

void SSEClient::ReadStream(httpclient::Request req, Context conn_ctx, bool classic, std::shared_ptr<StreamState> state) {
  EventStreamReader events(options_.max_message_bytes);
  bool endpoint_seen = false;
  base::SecretMask secrets = SecretsOf({base_url_}, headers_);  // prepared once for the stream
  auto on_event = [&](const EventStreamReader::Event& e) -> Status {
    if (e.name == "endpoint") {
      if (classic && !endpoint_seen) {
        endpoint_seen = true;
        secrets = SecretsOf({base_url_, e.data}, headers_);
        std::lock_guard lock(state->mu);
        state->endpoint = std::string(base::TrimSpace(e.data));
        state->cv.notify_all();
      }
    } else if (e.name.empty() || e.name == "message") {
      if (e.cut) {
        // Passed over whole; the stream itself is fine.
        if (auto id = jsonrpc::PeekId(e.data)) (void)pending_.Fail(*id, OverlongReply(options_.max_message_bytes));
        return Ok();
      }
      if (!base::IsBlank(e.data)) (void)Dispatch(e.data, pending_, answers_, secrets);
    }
    return Ok();
  };
  auto result = http_.Stream(
      conn_ctx, req,
      [&](const httpclient::Response& head) -> Status {
        std::string ctype(head.Header("Content-Type").value_or(""));
        std::lock_guard lock(state->mu);
        state->head = true;
        state->status = head.status;
        // A classic server's stream may come without its type; the server's own stream of a
        // Streamable HTTP session says what it is.
        state->open = head.status == 200 && (classic ? ctype.find("application/json") == std::string::npos
                                                     : ctype.find("text/event-stream") != std::string::npos);
        state->cv.notify_all();
        if (!state->open) return std::unexpected(Error(std::string(kNotEventStream)));
        return Ok();
      },
      [&](std::string_view chunk) -> Status { return events.Feed(chunk, on_event); });
  bool open;
  {
    std::lock_guard lock(state->mu);
    if (!result && !state->head) state->failure = result.error();
    open = state->open;
    state->last_id = events.last_id();
  }
  if (open && classic) {
    if (alive_.exchange(false)) {
      // Ended by the server or the network, not by Close: say why.
      Error why = result ? Error("EOF") : result.error();
      log::Warn().Err(why).Str("url", base::RedactURL(base_url_)).Msg("MCP SSE stream ended");
      std::lock_guard lock(failure_mu_);
      failure_ = "SSE stream closed: " + why.text();
    }
    pending_.Shut(Error("SSE stream closed"));
    stream_end_.request_stop();
  } else if (!classic) {
    // Replies come in the POSTs' responses: the session goes on without this stream.
    log::Debug().Bool("opened", open).Str("url", base::RedactURL(base_url_)).Msg("MCP server event stream ended");
  }
  std::lock_guard lock(state->mu);
  state->ended = true;
  state->cv.notify_all();
}

Status SSEClient::DoInitHandshake(const Context& ctx) {
  auto request = [this](const Context& c, std::string_view m, const Json* p) { return SendRequest(c, m, p); };
  return RunInitialize(ctx, request, [this](const Context& c) { return SendNotification(c, "notifications/initialized"); });
}

std::string SSEClient::ApplyHeaders(httpclient::Request& req) {
  for (const auto& [name, value] : headers_) req.SetHeader(CanonicalHeaderKey(name), value);
  std::lock_guard lock(mu_);
  if (!session_.empty()) req.SetHeader("Mcp-Session-Id", session_);
  return session_;
}

Status SSEClient::RenewSession(const Context& ctx, const std::string& gone) {
  std::lock_guard renewing(renew_mu_);
  {
    std::lock_guard lock(mu_);
    if (session_ != gone) return Ok();  // another call has renewed it already
    session_.clear();
  }
  log::Info().Str("url", base::RedactURL(base_url_)).Msg("MCP server no longer knows the session; starting a new one");
  Status st = DoInitHandshake(ctx);
  if (!st) {
    // Its calls can only fail now: the server is shown failed, not running with its tools.
    {
      std::lock_guard lock(failure_mu_);
      failure_ = "session ended, a new one failed: " + st.error().text();
    }
    alive_.store(false);
  }
  return st;
}

void SSEClient::CaptureSession(const httpclient::Response& head) {
  auto id = head.Header("Mcp-Session-Id");
  if (!id) return;
  std::string_view trimmed = base::TrimSpace(*id);
  if (trimmed.empty()) return;
  std::lock_guard lock(mu_);
  session_ = std::string(trimmed);
}

Result<Json> SSEClient::SendRequest(const Context& ctx, std::string_view method, const Json* params) {
  int64_t posted = 0;
  auto reply = SendRequestAttempt(ctx, method, params, true, posted);
  if (!reply) {
    // The server may have the request: tell it to stop working on it.
    const Error why = ctx.Done() ? ctx.Err().error() : reply.error();
    if (posted > 0) {
      if (auto notice = CancelNotice(method, posted, why)) answers_.Post(std::move(*notice));
    }
    return std::unexpected(reply.error());
  }
  return jsonrpc::ReplyResult(std::move(*reply));
}

Result<jsonrpc::Message> SSEClient::SendRequestAttempt(const Context& ctx, std::string_view method,
                                                       const Json* params, bool retry, int64_t& posted, bool renew) {
  const int64_t id = ids_.Next();
  auto call = pending_.Add(id);
  // Without the classic stream no reply can come: fail before sending.
  if (pending_.IsShut()) return Err("SSE stream closed");
  httpclient::Request req = httpclient::NewRequest("POST", endpoint_, jsonrpc::EncodeRequest(id, method, params));
  req.SetHeader("Content-Type", "application/json");
  req.SetHeader("Accept", "application/json, text/event-stream");
  const std::string session = ApplyHeaders(req);
  const base::SecretMask& secrets = Secrets();

  std::optional<httpclient::Response> head;
  // A body in event-stream form is read event by event and left as soon as the reply is in:
  // the server may keep the stream open after it. Any other body is kept whole.
  bool streamed = false;
  std::string body;  // whole, or the first bytes of a stream for the error text
  constexpr size_t kKeptStreamBytes = 8192;
  EventStreamReader events(options_.max_message_bytes);
  std::optional<Result<jsonrpc::Message>> outcome;
  auto on_request = [this](const jsonrpc::Message& m) { answers_.Post(AnswerServerRequest(m)); };
  auto on_event = [&](const EventStreamReader::Event& e) -> Status {
    outcome = ReplyInEvent(e, id, options_.max_message_bytes, secrets, on_request);
    return outcome ? Err("reply found") : Ok();
  };
  // The end of the classic stream also ends a POST that the server holds open.
  auto [post_ctx, cancel_post] = ctx.WithCancel();
  std::stop_callback on_stream_end(stream_end_.get_token(), cancel_post);
  posted = id;
  auto sent = post_http_.Stream(
      post_ctx, req,
      [&](const httpclient::Response& h) -> Status {
        head = h;
        streamed = h.status == 200 && h.Header("Content-Type").value_or("").find("text/event-stream") != std::string_view::npos;
        return Ok();
      },
      [&](std::string_view chunk) -> Status {
        if (streamed) {
          if (body.size() < kKeptStreamBytes) body.append(chunk.substr(0, kKeptStreamBytes - body.size()));
          return events.Feed(chunk, on_event);
        }
        if (!head->ok()) {
          // A refusal is quoted by its start only: the rest is not read.
          body.append(chunk.substr(0, kKeptStreamBytes - std::min(body.size(), kKeptStreamBytes)));
          return body.size() < kKeptStreamBytes ? Ok() : Err("refused body kept");
        }
        if (chunk.size() > options_.max_message_bytes - body.size()) {
          return ErrKind(ErrorKind::kTooLarge, "response body exceeds {} bytes", options_.max_message_bytes);
        }
        body.append(chunk);
        return Ok();
      });
  if (outcome) {
    CaptureSession(*head);
    return std::move(*outcome);
  }
  if (!sent && stream_end_.stop_requested() && ctx.Err()) return Err("SSE stream closed");
  if (!head) {
    Error err = sent ? Error("EOF") : sent.error();
    if (retry && IsStreamableHTTPGetFallbackError(err)) {
      log::Debug().Err(err).Str("method", method).Str("url", base::RedactURL(endpoint_)).Msg("MCP POST failed with EOF; retrying once");
      call.reset();
      return SendRequestAttempt(ctx, method, params, false, posted, renew);
    }
    return Wrap(err, "POST");
  }
  CaptureSession(*head);
  if (head->status == 404 && !session.empty() && renew && !classic_) {
    // The server ended the session (it restarted, or forgot an idle one): a new one, then once more.
    if (Status st = RenewSession(ctx, session); !st) return Wrap(st.error(), "POST status 404: new session");
    call.reset();
    return SendRequestAttempt(ctx, method, params, retry, posted, /*renew=*/false);
  }
  if (!head->ok()) return Err("POST status {}: {}", head->status, ShownStart(body, secrets));
  if (head->status == 200) {
    if (streamed) {
      // A stream that ended is read to its end; one that broke off leaves its last event unfinished.
      if (sent) (void)events.Finish(on_event, /*flush_partial=*/true);
      if (outcome) return std::move(*outcome);
      // It ended before the reply, having named its events: it goes on from the last one.
      if (!classic_ && events.last_id()) {
        return Resume(ctx, *call, *events.last_id(), events.retry(), secrets, on_request);
      }
      if (!sent) return Wrap(sent.error(), "read response");
    } else {
      if (!sent) return Wrap(sent.error(), "read response");
      if (auto found = FindReply(body, id, on_request)) {
        if (!*found) return std::unexpected(UnreadableReply(found->error().text(), body, secrets));
        return std::move(**found);
      }
      auto found = KV_TRY(ParseSSERPCResponse(body, id, options_.max_message_bytes, secrets));
      if (found) return std::move(*found);
    }
    // Only a classic stream could still bring the reply; without one (a login page, a wrong
    // address, a reply to another call) waiting would only end in a timeout.
    if (!classic_) {
      return Err("POST 200 without a JSON-RPC reply (Content-Type {}): {}",
                 base::Quote(head->Header("Content-Type").value_or("")), QuotedStart(body, secrets));
    }
  }
  return call->Wait(ctx, options_.reply_wait, "timeout waiting for response");
}

Result<jsonrpc::Message> SSEClient::Resume(const Context& ctx, jsonrpc::PendingCalls::Call& call, std::string last_id,
                                           std::optional<std::chrono::milliseconds> retry,
                                           const base::SecretMask& secrets,
                                           const std::function<void(const jsonrpc::Message&)>& on_request) {
  // Resumptions in a row that may bring nothing new (the GET failed, or its stream named no
  // later event) before the reply is given up for lost.
  constexpr int kMaxFruitless = 3;
  const auto give_up = Context::Clock::now() + options_.reply_wait;
  int fruitless = 0;
  while (true) {
    // The pause the stream asked for; the reply may meanwhile come on the session's own stream.
    const auto pause = retry.value_or(options_.stream_reopen);
    if (Context::Clock::now() + pause >= give_up) return ErrKind(ErrorKind::kDeadline, "timeout waiting for response");
    if (auto early = call.Wait(ctx, pause)) return early;
    if (Status st = ctx.Err(); !st) return std::unexpected(st.error());

    httpclient::Request req = httpclient::NewRequest("GET", endpoint_);
    req.SetHeader("Accept", "text/event-stream");
    ApplyHeaders(req);
    req.SetHeader("Last-Event-ID", last_id);
    EventStreamReader events(options_.max_message_bytes);
    std::optional<Result<jsonrpc::Message>> outcome;
    auto on_event = [&](const EventStreamReader::Event& e) -> Status {
      outcome = ReplyInEvent(e, call.id(), options_.max_message_bytes, secrets, on_request);
      return outcome ? Err("reply found") : Ok();
    };
    std::optional<int> refused;  // the status of an answer that is no event stream
    auto got = http_.Stream(
        ctx.WithDeadline(give_up), req,
        [&](const httpclient::Response& h) -> Status {
          if (h.status == 200 && h.Header("Content-Type").value_or("").find("text/event-stream") != std::string_view::npos) {
            return Ok();
          }
          refused = h.status;
          return std::unexpected(Error(std::string(kNotEventStream)));
        },
        [&](std::string_view chunk) -> Status { return events.Feed(chunk, on_event); });
    if (!outcome && got) (void)events.Finish(on_event, /*flush_partial=*/true);
    if (outcome) return std::move(*outcome);
    if (Status st = ctx.Err(); !st) return std::unexpected(st.error());
    // The server cannot go on with it (a session it no longer knows, no stream to resume).
    if (refused) return Err("stream ended before the reply, and resuming it was refused: GET status {}", *refused);
    log::Debug().Str("last_event_id", last_id).Str("url", base::RedactURL(endpoint_)).Msg("MCP reply stream resumed without the reply");
    if (events.last_id() && *events.last_id() != last_id) {
      last_id = *events.last_id();
      fruitless = 0;
    } else if (++fruitless >= kMaxFruitless) {
      return Err("stream ended before the reply, and {} resumptions after event {} brought nothing", kMaxFruitless,
                 base::Quote(last_id));
    }
    if (events.retry()) retry = events.retry();
  }
}

const base::SecretMask& SSEClient::Secrets() {
  std::call_once(secrets_once_, [this] { secrets_ = SecretsOf({base_url_, endpoint_}, headers_); });
  return secrets_;
}

Status SSEClient::SendNotification(const Context& ctx, std::string_view method) {
  return PostMessage(ctx, jsonrpc::EncodeRequest(std::nullopt, method, nullptr));
}

Status SSEClient::PostMessage(const Context& ctx, std::string text) {
  // An answer to the server may be due before the classic stream has named its endpoint.
  if (!endpoint_set_.load(std::memory_order_acquire)) return Err("no endpoint yet");
  httpclient::Request req = httpclient::NewRequest("POST", endpoint_, std::move(text));
  req.SetHeader("Content-Type", "application/json");
  req.SetHeader("Accept", "application/json, text/event-stream");
  ApplyHeaders(req);
  bool head_seen = false;
  auto sent = post_http_.Stream(
      ctx, req,
      [&](const httpclient::Response& h) -> Status {
        head_seen = true;
        CaptureSession(h);
        return Ok();
      },
      [](std::string_view) -> Status { return Ok(); });
  if (!sent && !head_seen) return std::unexpected(sent.error());
  return Ok();
}

Result<std::vector<ToolSchema>> SSEClient::ListTools(const Context& ctx) {
  auto request = [this](const Context& c, std::string_view m, const Json* p) { return SendRequest(c, m, p); };
  return RunListTools(ctx, request, "parse tools/list");
}

Result<Json> SSEClient::CallTool(const Context& ctx, std::string_view name, const Json& arguments) {
  auto request = [this](const Context& c, std::string_view m, const Json* p) { return SendRequest(c, m, p); };
  return RunCallTool(ctx, request, name, arguments);
}

}  // namespace kelvanto::mcp
