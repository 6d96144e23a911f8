#include "mcp/ws_client.h"

#include "base/log.h"
#include "mcp/sse_client.h"

namespace kelvanto::mcp {

Result<std::unique_ptr<WSClient>> WSClient::Connect(const std::string& url,
                                                    const std::map<std::string, std::string>& headers,
                                                    WsOptions options) {
  net::WsClientOptions opts;
  opts.handshake_timeout = options.handshake_timeout;
  opts.max_message_bytes = options.max_message_bytes;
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
        std::lock_guard lock(mu_);
        return conn_->Send(ctx, text);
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

void WSClient::ReadLoop() {
  while (true) {
    auto msg = conn_->Read(read_ctx_);
    if (!msg) {
      if (alive_.exchange(false)) log::Debug().Err(msg.error()).Msg("ws read error");
      break;
    }
    auto decoded = jsonrpc::DecodeMessage(msg->data);
    if (!decoded) {
      // Skipped, unless it names a call that waits: that call's reply is this one.
      if (auto id = jsonrpc::PeekId(msg->data); id && pending_.Fail(*id, UnreadableReply(decoded.error().text(), msg->data, secrets_))) {
        continue;
      }
      if (log::Enabled(log::Level::kDebug)) log::Debug().Str("msg", msg->data).Msg("ws: skipping non-JSON message");
      continue;
    }
    (void)Route(std::move(*decoded), pending_, answers_);
  }
  pending_.Shut(Error("ws connection closed"));
}

Status WSClient::Close() {
  std::lock_guard close_lock(close_mu_);
  if (closed_) return Ok();
  closed_ = true;
  alive_.store(false);
  answers_.Stop();
  // Not under the write lock: the wait for the server's answer would hold every sender, and a
  // send stuck on a server that reads nothing would hold Close. The connection takes a Close
  // beside a Send; the close message goes out after what is already queued.
  Status st = conn_->Close(Context::Background().WithTimeout(options_.close_wait), 1000);
  cancel_read_();
  if (reader_.joinable()) reader_.join();
  return st;
}

Result<Json> WSClient::SendRequest(const Context& ctx, std::string_view method, const Json* params) {
  const int64_t id = ids_.Next();
  std::string text = jsonrpc::EncodeRequest(id, method, params);
  auto call = pending_.Add(id);
  {
    std::lock_guard lock(mu_);
    if (Status st = conn_->Send(Context::Background(), text); !st) return Wrap(st.error(), "ws write");
  }
  jsonrpc::Message reply = KV_TRY(call->Wait(ctx, options_.reply_wait, "timeout waiting for ws response"));
  return jsonrpc::ReplyResult(reply);
}

Status WSClient::Initialize(const Context& ctx) {
  auto request = [this](const Context& c, std::string_view m, const Json* p) { return SendRequest(c, m, p); };
  return RunInitialize(ctx, request, [this](const Context&) -> Status {
    std::lock_guard lock(mu_);
    return conn_->Send(Context::Background(), jsonrpc::EncodeRequest(std::nullopt, "notifications/initialized", nullptr));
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
