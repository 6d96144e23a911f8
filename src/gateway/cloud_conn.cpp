/*
 * Dials a gateway over a WebSocket, sends requests on the caller's thread and turns incoming event
 * messages into queue entries on a reader thread. DialGateway connects first and starts ReadLoop
 * once the object exists. Call and Close share write_mu_ and closed_, so no write starts after a
 * close. Close cancels the context that the reader waits on, joins the reader unless it is the
 * caller, and then frees the socket. The queue closes when the reader ends.
 */
#include "gateway/cloud_conn.h"

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/url.h"
#include "net/ws_client.h"

namespace kelvanto::gateway {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Works byte by byte, so UTF-8 text is escaped one byte at a time: "a&b" becomes "a%26b" and "é"
// becomes "%C3%A9".
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The loop variable must be unsigned: a signed byte above 127 would make c >> 4 negative and
  // index before kHex.
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool LoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost" || host.starts_with("127.");
}

}  // namespace

std::string GatewayDialURL(std::string_view ws_url, std::string_view token) {
  return std::string(ws_url) + "?token=" + QueryEscape(token);
}

// Takes both halves of one WithCancel call, so cancel_ ends exactly the context that ReadLoop and
// Call use. That context comes from Background, not from the dialling context, which bounds the
// connect alone.
CloudConn::CloudConn(std::unique_ptr<net::WsClient> ws)
    : CloudConn(std::move(ws), Context::Background().WithCancel()) {}

CloudConn::CloudConn(std::unique_ptr<net::WsClient> ws, std::pair<Context, std::function<void()>> cancel)
    : ws_(std::move(ws)), ctx_(std::move(cancel.first)), cancel_(std::move(cancel.second)) {}

CloudConn::~CloudConn() { Close(); }

Result<std::unique_ptr<CloudConn>> DialGateway(const Context& ctx, const cloud::GatewayToken& ticket) {
  const std::string url = GatewayDialURL(ticket.WsURL, ticket.WsToken);
  // Only a warning, the dial goes on. An address that does not parse is passed over here and left
  // to Connect.
  if (auto ep = net::ParseEndpoint(ticket.WsURL); ep && !ep->tls && !LoopbackHost(ep->host))
    log::Warn().Str("host", ep->host).Msg("gateway address uses ws://; its token travels unencrypted");
  net::WsClientOptions opts;
  opts.handshake_timeout = kHandshakeTimeout;
  opts.max_message_bytes = kMaxMessageBytes * 16;
  opts.proxy = net::ProxyFromEnv(*base::CurrentEnv(), url);
  auto ws = net::WsClient::Connect(ctx, url, opts);
  // Remote and cloud gateways dial here alike: the error names the address (without token).
  if (!ws) return Wrap(ws.error(), "dial gateway {}", base::RedactURL(ticket.WsURL));
  std::unique_ptr<CloudConn> conn(new CloudConn(std::move(*ws)));
  // The thread holds a plain pointer, valid because the destructor runs Close, which joins the
  // reader before the members go.
  conn->reader_ = std::jthread([c = conn.get()] { c->ReadLoop(); });
  return conn;
}

void CloudConn::ReadLoop() {
  for (;;) {
    auto msg = ws_->Read(ctx_);
    if (!msg) {
      log::Debug().Err(msg.error()).Msg("cloud conn read error");
      break;
    }
    auto j = base::ParseJson(msg->data);
    // Malformed or unrelated messages are skipped; a failed read is what ends the loop.
    if (!j || !j->is_object()) continue;
    auto type = j->find("type");
    if (type == j->end() || !type->is_string() || type->get_ref<const std::string&>() != "event") continue;
    Event ev;
    // A missing or non-text "event" leaves Type empty, and the event is still queued.
    if (auto e = j->find("event"); e != j->end() && e->is_string()) ev.Type = e->get<std::string>();
    if (auto p = j->find("payload"); p != j->end()) ev.Payload = *p;
    (void)events_.TryPush(std::move(ev));  // full: dropped, as the peer's events are advisory
  }
  events_.Close();
}

kelvanto::Status CloudConn::Call(std::string_view method, const base::Json* params) {
  base::Json frame = {{"type", "req"}, {"method", method}, {"params", params ? *params : base::Json(nullptr)}};
  // Held through the send, so Close cannot reset ws_ while it is in use here.
  std::lock_guard lock(write_mu_);
  if (closed_) return Err("use of closed network connection");
  return ws_->Send(ctx_, base::DumpJson(frame));
}

void CloudConn::Close() {
  {
    std::lock_guard lock(write_mu_);
    if (closed_) return;
    closed_ = true;
  }
  cancel_();
  // A thread cannot join itself, hence the id check. The join has to precede the reset below,
  // since ReadLoop reads through ws_ without the lock.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  std::lock_guard lock(write_mu_);
  ws_.reset();  // drops the connection without a close handshake
}

}  // namespace kelvanto::gateway
