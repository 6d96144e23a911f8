/*
 * Serves gateway clients on a loopback port and answers their frames. Start binds the port and
 * installs the routes; an upgrade creates a ClientConn and enters it in the client table. Each
 * message passes through HandleFrame, which touches no socket, and ClientConn then sends the reply
 * and queues the event. Gateway and its connections share one State, whose mutex guards the client
 * table. Stop ends the server before it closes the event queue, so no handler is left to push into
 * it.
 */
#include "gateway/local_gateway.h"

#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/frame.h"
#include "net/loopback_server.h"

namespace kelvanto::gateway {

base::Json StatusToJson(const GatewayStatus& s) {
  base::Json j = {{"port", s.Port}, {"connectedPeers", s.ConnectedPeers}};
  if (!s.Uptime.empty()) j["uptime"] = s.Uptime;
  j["version"] = s.Version;
  return j;
}

namespace {

// Copies the request's id so the client can match the answer; an empty id is left out by the
// encoder.
WSFrame Response(const WSFrame& req, bool ok) {
  WSFrame res;
  res.Type = "res";
  res.ID = req.ID;
  res.OK = ok;
  return res;
}

}  // namespace

// Works on the client's view and the message alone. The status function is called just for a
// "health" request of a connected client, so other frames cost no lock on the client table.
FrameOutcome HandleFrame(ClientView& client, std::string_view message,
                         const std::function<GatewayStatus()>& status) {
  FrameOutcome out;
  auto frame = DecodeFrame(message);
  // An invalid frame gets no reply, and the connection is left as it is.
  if (!frame) {
    log::Warn().Err(frame.error()).Str("clientId", client.ID).Msg("invalid frame");
    return out;
  }
  const WSFrame& f = *frame;
  if (f.Type == "connect") {
    // Parameters are optional: without an object here the client still becomes connected, with its
    // earlier DeviceID and Role kept.
    if (f.Params && f.Params->is_object()) {
      const base::Json& p = f.Params->get();
      if (auto it = p.find("deviceId"); it != p.end() && it->is_string()) client.DeviceID = it->get<std::string>();
      if (auto it = p.find("role"); it != p.end() && it->is_string()) client.Role = it->get<std::string>();
    }
    client.Connected = true;
    WSFrame res = Response(f, true);
    res.Payload = base::Json{{"version", kGatewayVersion}, {"clientId", client.ID}};
    out.reply = EncodeFrame(res);
    // Built after the fields above are stored, so it carries the new deviceId. A repeated connect
    // produces another event.
    out.event = Event{"presence",
                      base::Json{{"clientId", client.ID}, {"deviceId", client.DeviceID}, {"action", "connected"}}};
    return out;
  }
  if (f.Type == "req") {
    if (!client.Connected) {
      WSFrame res = Response(f, false);
      res.Error = "not connected: send connect frame first";
      out.reply = EncodeFrame(res);
      return out;
    }
    // Starts as a success; the unknown-method branch turns it into a failure.
    WSFrame res = Response(f, true);
    if (f.Method == "health") {
      res.Payload = StatusToJson(status());
    } else if (f.Method == "config.get") {
      res.Payload = base::Json{{"message", "config.get not yet implemented"}};
    } else {
      res.OK = false;
      res.Error = fmt::format("unknown method: {}", f.Method);
    }
    out.reply = EncodeFrame(res);
    return out;
  }
  log::Warn().Str("type", f.Type).Str("clientId", client.ID).Msg("unknown frame type");
  return out;
}

// Held by shared_ptr from the Gateway and from each ClientConn, so a handler can still reach the
// table and the queue while its connection winds down.
struct Gateway::State : std::enable_shared_from_this<Gateway::State> {
  explicit State(GatewayConfig c) : config(std::move(c)) {}

  // Constant after construction, so the I/O threads read it without a lock.
  const GatewayConfig config;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  BoundedQueue<Event> events{kQueueSize};
  std::unique_ptr<net::LoopbackServer> server;
  // Atomic because Status may read it from any thread while Start sets it.
  std::atomic<int> bound_port{0};  // the port served (the system's pick for port 0)
  // Plain flags, without atomics or a lock: Start and Stop belong to one owner.
  bool started_serving = false;
  bool stopped = false;

  struct Peer {
    // Weak, so a table entry does not keep a finished channel alive.
    std::weak_ptr<net::WsChannel> channel;
  };
  mutable std::mutex mu;  // clients
  std::map<std::string, Peer> clients;

  GatewayStatus Status() const {
    GatewayStatus s;
    // Until Start has bound a port this is the configured one, which may be 0.
    s.Port = bound_port.load() != 0 ? bound_port.load() : config.Port;
    {
      std::lock_guard lock(mu);
      s.ConnectedPeers = static_cast<int64_t>(clients.size());
    }
    s.Uptime = base::FormatDuration(std::chrono::steady_clock::now() - started);
    s.Version = std::string(kGatewayVersion);
    return s;
  }

  void PushEvent(Event ev) {
    // Copied first, because ev has been moved from by the time the warning is logged.
    std::string type = ev.Type;
    if (!events.TryPush(std::move(ev))) log::Warn().Str("type", type).Msg("event channel full, dropping event");
  }

  // A frame that the channel refuses is logged and lost; nothing here retries it or reports it to
  // the caller.
  static void SendTo(net::WsChannel& ch, std::string_view client_id, std::string frame) {
    if (!ch.Offer(std::move(frame), kQueueSize))
      log::Warn().Str("clientId", client_id).Msg("send buffer full, dropping message");
  }
};

namespace {

// One WebSocket client. It owns a share of the gateway's state but holds its channel weakly, so a
// reply for a channel that is already gone is simply discarded. view_ has no lock and relies on
// the server handling one frame of a client at a time.
class ClientConn final : public net::WsHandler {
 public:
  ClientConn(std::shared_ptr<Gateway::State> gw, std::weak_ptr<net::WsChannel> ch)
      : gw_(std::move(gw)), ch_(std::move(ch)) {
    view_.ID = base::NewUUID();
  }
  const std::string& id() const { return view_.ID; }

  void OnMessage(std::string data, bool /*text*/) override {
    FrameOutcome out = HandleFrame(view_, data, [this] { return gw_->Status(); });
    if (out.reply) {
      if (auto ch = ch_.lock()) Gateway::State::SendTo(*ch, view_.ID, std::move(*out.reply));
    }
    if (out.event) gw_->PushEvent(std::move(*out.event));
  }

  void OnClose() override {
    {
      // The lock ends before the callback below, which may therefore call Status without
      // deadlocking and already finds this client missing from the count.
      std::lock_guard lock(gw_->mu);
      gw_->clients.erase(view_.ID);
    }
    log::Info().Str("clientId", view_.ID).Msg("client disconnected");
    if (gw_->config.OnClientClosed) gw_->config.OnClientClosed(view_.ID);
  }

 private:
  std::shared_ptr<Gateway::State> gw_;
  std::weak_ptr<net::WsChannel> ch_;
  ClientView view_;
};

}  // namespace

Gateway::Gateway(GatewayConfig config) : state_(std::make_shared<State>(std::move(config))) {}

Gateway::~Gateway() { (void)Stop(); }

kelvanto::Status Gateway::Start() {
  State& s = *state_;
  // A stopped gateway cannot be started again. A Start that fails sets neither flag, so it may be
  // tried again.
  if (s.started_serving || s.stopped) return Err("gateway already started");
  std::string host = s.config.BindAddr;
  if (host == "loopback" || host.empty()) host = "127.0.0.1";
  else if (host == "all" || host == "network") host = "0.0.0.0";
  const std::string addr = fmt::format("{}:{}", host, s.config.Port);
  // The gateway acts for the user: it is served on the loopback interface only.
  if (host != "127.0.0.1") return Err("listen {}: only the loopback interface is served", addr);

  net::ServerOptions opts;
  opts.port = static_cast<uint16_t>(s.config.Port);
  opts.threads = 2;
  opts.max_message_bytes = kMaxMessageBytes;
  opts.ws_ping_interval = s.config.PingInterval;
  opts.ws_pong_timeout = s.config.PongDeadline;
  opts.ws_write_timeout = kWriteTimeout;
  opts.log_message = "gateway server error";
  // Every mode other than "none" asks for a token, a misspelt one included.
  if (s.config.AuthMode != "none") {
    // With no token configured nobody may connect: an unguessable one refuses every client.
    opts.token = s.config.AuthToken.empty() ? base::NewUUID() + base::NewUUID() : s.config.AuthToken;
  }
  // Has to come before Listen: the cast to 16 bits above wraps, and port 70000 would be bound as
  // 4464.
  if (s.config.Port < 0 || s.config.Port > 65535) return Err("listen {}: invalid port", addr);
  auto server = net::LoopbackServer::Listen(std::move(opts));
  if (!server) return Wrap(server.error(), "listen {}", addr);
  s.server = std::move(*server);
  // Replaces a configured 0 with the port really bound, before any client is served.
  s.bound_port = s.server->port();
  s.started_serving = true;
  log::Info().Str("addr", addr).Int("port", s.config.Port).Msg("gateway started");

  // The routes go to the server, which State owns. A shared_ptr in them would form a cycle and
  // State would never be freed.
  std::weak_ptr<State> weak = state_;
  net::Routes routes;
  routes.http = [weak](const net::HttpRequest& req) {
    net::HttpReply r;
    auto st = weak.lock();
    // A state that is already gone is answered like an unknown path.
    if (!st || net::ParseTarget(req.target).path != "/health") {
      r.status = 404;
      r.Set("Content-Type", "text/plain; charset=utf-8");
      r.body = "404 page not found\n";
      return r;
    }
    GatewayStatus status = st->Status();
    r.Set("Content-Type", "application/json");
    r.body = base::DumpJson(base::Json{{"status", "ok"}, {"uptime", status.Uptime}, {"version", status.Version}}) + "\n";
    return r;
  };
  routes.ws_path = "/ws";
  routes.ws = [weak](const net::HttpRequest& /*req*/,
                     std::shared_ptr<net::WsChannel> ch) -> std::shared_ptr<net::WsHandler> {
    auto st = weak.lock();
    if (!st) return nullptr;
    auto client = std::make_shared<ClientConn>(st, ch);
    {
      // Entered before the handler is returned, so a client's own "health" request counts that
      // client.
      std::lock_guard lock(st->mu);
      st->clients[client->id()] = State::Peer{ch};
    }
    // Only the id: the request target carries the token.
    log::Info().Str("clientId", client->id()).Msg("client connected");
    return client;
  };
  s.server->Serve(std::move(routes));
  return Ok();
}

kelvanto::Status Gateway::Stop() {
  State& s = *state_;
  // Makes a second call harmless; the destructor calls Stop even after an explicit one.
  if (s.stopped) return Ok();
  s.stopped = true;
  if (s.started_serving) log::Info().Msg("stopping gateway");
  // Ends every client at once; when it returns the I/O threads have ended, so no read pump
  // can put an event into the queue after it is closed.
  if (s.server) s.server->Stop(std::chrono::seconds(10));
  s.server.reset();
  {
    // Locked only after the server has stopped: OnClose takes the same mutex, and holding it
    // during the stop would block those handlers.
    std::lock_guard lock(s.mu);
    s.clients.clear();
  }
  // Events already queued can still be popped; after them the consumer's loop ends.
  s.events.Close();
  return Ok();
}

GatewayStatus Gateway::Status() const { return state_->Status(); }

bool Gateway::Serving() const { return state_->started_serving && !state_->stopped; }

// The reference points into the shared state, so the caller must not use it beyond the gateway's
// life.
BoundedQueue<Event>& Gateway::Events() { return state_->events; }

// Encodes once and sends the same text to each client. Targets come from the table, which is
// filled at the upgrade and not by the "connect" frame.
void Gateway::BroadcastEvent(std::string_view event, const base::Json& payload) {
  WSFrame f;
  f.Type = "event";
  f.Event = std::string(event);
  f.Payload = payload;
  const std::string text = EncodeFrame(f);
  std::vector<std::pair<std::string, std::shared_ptr<net::WsChannel>>> targets;
  {
    // Channels are collected under the lock and used after it, so sending does not hold up clients
    // that join or leave. The shared_ptr copies keep each channel alive until its send is done.
    std::lock_guard lock(state_->mu);
    for (auto& [id, peer] : state_->clients)
      if (auto ch = peer.channel.lock()) targets.emplace_back(id, std::move(ch));
  }
  for (auto& [id, ch] : targets) State::SendTo(*ch, id, text);
}

}  // namespace kelvanto::gateway
