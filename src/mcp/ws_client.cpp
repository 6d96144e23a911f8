#include "mcp/ws_client.h"

#include "base/log.h"
#include "base/secret_mask.h"
#include "mcp/sse_client.h"

namespace kelvanto::mcp {

Result<std::unique_ptr<WSClient>> WSClient::Connect(const std::string& url,
                                                    const std::map<std::string, std::string>& headers,
                                                    WsOptions options) {
  net::WsClientOptions opts;
  opts.handshake_timeout = options.handshake_timeout;
  opts.max_message_bytes = options.max_message_bytes;
  opts.skip_oversized = true;
  for (const auto& [name, value] : headers) opts.headers.emplace_back(CanonicalHeaderKey(name), value);
  auto conn = net::WsClient::Connect(Context::Background(), url, std::move(opts));
  if (!conn) return Wrap(conn.error(), "ws dial");
  return std::unique_ptr<WSClient>(new WSClient(std::move(*conn), options, SecretsOf({url}, headers)));
}

WSClient::WSClient(std::unique_ptr<net::WsClient> conn, WsOptions options, std::vector<std::string> secrets)
    : conn_(std::move(conn)),
      options_(options),
      secrets_(std::move(secrets)),
      answers_([this](const Context& ctx, const std::string& text) {
        return Write(ctx, text, Context::Clock::now() + options_.reply_wait);
      }),
      read_ctx_(Context::Background()) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  read_ctx_ = ctx;
  cancel_read_ = cancel;
  reader_ = std::thread([this] { ReadLoop(); });
}

WSClient::~WSClient() {
  (void)Close();
}

bool WSClient::Alive() const { return alive_.load(); }

std::string WSClient::Failure() const {
  std::lock_guard lock(failure_mu_);
  return write_failure_.empty() ? read_failure_ : write_failure_;
}

Status WSClient::Write(const Context& ctx, std::string_view text, Context::TimePoint until) {
  std::multiset<Context::TimePoint>::iterator mine;
  {
    std::lock_guard lock(failure_mu_);
    mine = writing_until_.insert(until);
  }
  Status st = conn_->Send(ctx.WithDeadline(until), text);
  std::lock_guard lock(failure_mu_);
  // The earliest limit of the writes in flight, this one's among them: a write that gives up
  // at its limit ends the connection under the others, which may come here before it does.
  const Context::TimePoint first_limit = *writing_until_.begin();
  writing_until_.erase(mine);
  if (st) return st;
  // A message cut short cannot be taken back: the connection has ended with it. A server
  // that no longer takes what is sent shows as failed rather than running.
  const bool at_limit = !ctx.Done() && Context::Clock::now() >= first_limit;
  Error err = at_limit ? Error("timeout: the server takes no more messages", ErrorKind::kDeadline) : st.error();
  if (write_failure_.empty() && !closing_.load()) write_failure_ = "ws write: " + err.text();
  alive_.store(false);
  return std::unexpected(std::move(err));
}

void WSClient::ReadLoop() {
  while (true) {
    auto msg = conn_->Read(read_ctx_);
    if (!msg) {
      if (alive_.exchange(false)) {
        log::Debug().Err(msg.error()).Msg("ws read error");
        std::lock_guard lock(failure_mu_);
        read_failure_ = "ws read: " + msg.error().text();
      }
      break;
    }
    if (msg->cut) {
      // Passed over whole; only the call it answers fails, the connection goes on.
      if (auto id = jsonrpc::PeekId(msg->data)) (void)pending_.Fail(*id, OverlongReply(options_.max_message_bytes));
    } else if (Dispatch(msg->data, pending_, answers_, secrets_) == Dispatched::kNotJson &&
               log::Enabled(log::Level::kDebug)) {
      log::Debug().Str("msg", MaskedLine(msg->data, secrets_)).Msg("ws: skipping non-JSON message");
    }
  }
  pending_.Shut(Error("ws connection closed"));
}

Status WSClient::Close() {
  std::lock_guard close_lock(close_mu_);
  if (closed_) return Ok();
  closed_ = true;
  closing_.store(true);
  alive_.store(false);
  answers_.Stop();
  // A send stuck on a server that reads nothing does not hold Close: the connection takes a
  // Close beside a Send; the close message goes out after what is already queued.
  Status st = conn_->Close(Context::Background().WithTimeout(options_.close_wait), 1000);
  cancel_read_();
  if (reader_.joinable()) reader_.join();
  return st;
}

Result<Json> WSClient::SendRequest(const Context& ctx, std::string_view method, const Json* params) {
  const int64_t id = ids_.Next();
  std::string text = jsonrpc::EncodeRequest(id, method, params);
  auto call = pending_.Add(id);
  // The write and the wait for the reply share the request's limit: a server that stops
  // reading cannot hold the call, nor the calls queued behind it.
  const auto* configured = ctx.Value<std::chrono::milliseconds>(kRequestLimitKey);
  const auto until = Context::Clock::now() + (configured ? *configured : options_.reply_wait);
  if (Status st = Write(ctx, text, until); !st) return Wrap(st.error(), "ws write");
  text = std::string();
  auto reply = call->Wait(ctx, std::chrono::duration_cast<std::chrono::nanoseconds>(until - Context::Clock::now()),
                          "timeout waiting for ws response");
  if (!reply) {
    // The server has the request: tell it to stop working on it.
    if (auto notice = CancelNotice(method, id, reply.error())) answers_.Post(std::move(*notice));
    return std::unexpected(reply.error());
  }
  return jsonrpc::ReplyResult(std::move(*reply));
}

Status WSClient::Initialize(const Context& ctx) {
  auto request = [this](const Context& c, std::string_view m, const Json* p) { return SendRequest(c, m, p); };
  return RunInitialize(ctx, request, [this](const Context& c) -> Status {
    return Write(c, jsonrpc::EncodeRequest(std::nullopt, "notifications/initialized", nullptr),
                 Context::Clock::now() + options_.reply_wait);
  });
}

Result<std::vector<ToolSchema>> WSClient::ListTools(const Context& ctx) {
  auto request = [this](const Context& c, std::string_view m, const Json* p) { return SendRequest(c, m, p); };
  return RunListTools(ctx, request, "parse tools/list");
}

Result<Json> WSClient::CallTool(const Context& ctx, std::string_view name, const Json& arguments) {
  auto request = [this](const Context& c, std::string_view m, const Json* p) { return SendRequest(c, m, p); };
  return RunCallTool(ctx, request, name, arguments);
}

}  // namespace kelvanto::mcp
