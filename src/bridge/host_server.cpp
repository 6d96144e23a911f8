// The headless host on a loopback server: the page's files and the bridge's WebSocket route.
// The server checks Host, Origin and the token of the upgrade; what the host decides without
// a socket lives in host_protocol.
#include "bridge/host_server.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/ids.h"
#include "bridge/host_protocol.h"
#include "net/loopback_server.h"
#include "rpc/call_pool.h"
#include "rpc/frames.h"
#include "ui/assets.h"

namespace kelvanto::bridge {
namespace {

// Events of the hub for one WebSocket client. Once disabled it sends nothing more, so the
// server can stop while the hub goes on emitting.
class ClientSink final : public rpc::EventSink {
 public:
  explicit ClientSink(std::weak_ptr<net::WsChannel> channel) : channel_(std::move(channel)) {}
  void Emit(std::string_view event, const base::Json& payload) override {
    std::string frame = rpc::EventFrame(event, payload);
    std::shared_ptr<net::WsChannel> channel;  // released after the lock: it may be the last owner
    std::lock_guard lock(mu_);
    channel = channel_.lock();
    if (channel) channel->Send(std::move(frame));
  }
  void Disable() {
    std::lock_guard lock(mu_);
    channel_.reset();
  }

 private:
  std::mutex mu_;
  std::weak_ptr<net::WsChannel> channel_;
};

// What every client shares; clients keep it alive, so it outlives them all.
struct Core {
  Core(const rpc::Bindings& b, rpc::EventHub& h, rpc::CallPool* workers, size_t reply_cap)
      : bindings(b), hub(h), pool(workers), max_reply_bytes(reply_cap) {}

  const rpc::Bindings& bindings;
  rpc::EventHub& hub;
  rpc::CallPool* const pool;
  const size_t max_reply_bytes;

  std::mutex mu;
  bool stopped = false;
  std::map<rpc::EventHub::SinkId, std::shared_ptr<ClientSink>> sinks;

  // Attaches a client's sink unless the server is stopping (then returns nullopt).
  std::optional<rpc::EventHub::SinkId> AttachSink(std::shared_ptr<ClientSink> sink) {
    std::lock_guard lock(mu);
    if (stopped) return std::nullopt;
    auto id = hub.Attach(sink);
    sinks[id] = std::move(sink);
    return id;
  }
  void DetachSink(rpc::EventHub::SinkId id) {
    std::shared_ptr<ClientSink> sink;
    {
      std::lock_guard lock(mu);
      auto it = sinks.find(id);
      if (it == sinks.end()) return;
      sink = std::move(it->second);
      sinks.erase(it);
    }
    hub.Detach(id);
    sink->Disable();
  }
};

// One page connected to the bridge: its calls run on the worker pool under the client's
// scope, which ends when the page goes away (a reload closes the socket).
class BridgeClient final : public net::WsHandler, public std::enable_shared_from_this<BridgeClient> {
 public:
  BridgeClient(std::shared_ptr<Core> core, std::weak_ptr<net::WsChannel> channel)
      : core_(std::move(core)), channel_(std::move(channel)), scope_(core_->bindings.OpenScope()) {}

  // The sink is attached before the handshake completes, so a client that has finished its
  // handshake receives every event emitted from then on. False while the server stops.
  bool Attach() {
    sink_id_ = core_->AttachSink(std::make_shared<ClientSink>(channel_));
    return sink_id_.has_value();
  }

  void OnMessage(std::string data, bool text) override {
    if (!text) {
      if (auto channel = channel_.lock()) channel->Send(NonTextFrameReply());
      return;
    }
    int64_t id = 0;
    auto call = std::make_shared<Result<rpc::CallFrame>>(rpc::ParseCallFrame(data, &id));
    data.clear();
    const std::string key = *call ? HistoryWriteKey(**call) : "";
    if (!key.empty()) {
      // Calls that store a session's messages run one after the other in the order their
      // frames arrived; on the pool they would race for the session's lock.
      std::lock_guard lock(lanes_mu_);
      Lane& lane = lanes_[key];
      lane.calls.push_back({std::move(call), id});
      if (lane.running) return;
      lane.running = true;
      core_->pool->Submit([self = shared_from_this(), key] { self->DrainLane(key); });
      return;
    }
    // Refused only once the server stops: the reply would have nowhere to go.
    core_->pool->Submit([self = shared_from_this(), call = std::move(call), id] { self->Run(*call, id); });
  }

  void OnClose() override {
    scope_->Cancel();
    if (sink_id_) core_->DetachSink(*sink_id_);
    sink_id_.reset();
  }

 private:
  struct QueuedCall {
    std::shared_ptr<Result<rpc::CallFrame>> call;
    int64_t id = 0;
  };
  // The calls of one session's history waiting their turn; `running` while a worker drains it.
  struct Lane {
    std::deque<QueuedCall> calls;
    bool running = false;
  };

  void Run(const Result<rpc::CallFrame>& call, int64_t id) {
    std::string reply = HandleParsedCall(core_->bindings, *scope_, call, id, core_->max_reply_bytes);
    if (auto channel = channel_.lock()) channel->Send(std::move(reply));
  }

  void DrainLane(const std::string& key) {
    for (;;) {
      QueuedCall next;
      {
        std::lock_guard lock(lanes_mu_);
        auto it = lanes_.find(key);
        if (it->second.calls.empty()) {
          lanes_.erase(it);
          return;
        }
        next = std::move(it->second.calls.front());
        it->second.calls.pop_front();
      }
      Run(*next.call, next.id);
    }
  }

  std::shared_ptr<Core> core_;
  std::weak_ptr<net::WsChannel> channel_;
  std::shared_ptr<rpc::CallScope> scope_;
  std::mutex lanes_mu_;
  std::map<std::string, Lane> lanes_;
  std::optional<rpc::EventHub::SinkId> sink_id_;
};

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

net::HttpReply MakeReply(int status, std::string_view type, std::string_view body) {
  net::HttpReply r;
  r.status = status;
  r.Set("Content-Type", std::string(type));
  r.Set("Cache-Control", "no-store");
  r.Set("X-Content-Type-Options", "nosniff");
  r.Set("Referrer-Policy", "no-referrer");
  r.body = std::string(body);
  // No connection is kept idle for the browser: one the host closes at its end while the
  // browser holds it keeps the port in use for a minute, and a restart could not serve on
  // the same port (and address) again, where the page keeps its drafts.
  r.close = true;
  return r;
}

net::HttpReply PlainReply(int status, std::string_view text) {
  return MakeReply(status, "text/plain; charset=utf-8", text);
}

// A reload of a page from an earlier start lands here: its token was that start's. Say where
// the page is now rather than only that the token is wrong, in both of the page's languages
// (the page that would know which one was chosen is what cannot be opened).
constexpr std::string_view kPageTokenRefused =
    "missing or wrong token\n\n"
    "Each start of kelvanto-host has a new token, so an address from an earlier start no longer "
    "opens the page. Open the address the host printed as it started (the line beginning "
    "\"kelvanto-host listening on\"); what was typed on the page and not sent is there too.\n\n"
    "令牌缺失或不正确。\n\n"
    "kelvanto-host 每次启动都有新的令牌，所以之前启动时的地址已经打不开页面了。请打开它启动时打印的地址"
    "（以“kelvanto-host listening on”开头的那一行）：页面上输入过但没有发送的内容在那里也在。\n";

// The page and its files; the bridge's route is the server's.
net::HttpReply ServeFile(const net::AccessPolicy& policy, const net::HttpRequest& req) {
  if (req.method != "GET" && req.method != "HEAD") {
    net::HttpReply r = PlainReply(405, "method not allowed\n");
    r.Set("Allow", "GET, HEAD");
    return r;
  }
  Target target = ParseTarget(req.target);
  const EmbeddedFile* file = ui::FindAsset(target.path);
  if (!file) return PlainReply(404, "not found\n");
  bool html = EndsWith(file->path, ".html");
  if (html && !(target.has_token && policy.TokenMatches(target.token)))
    return PlainReply(401, kPageTokenRefused);
  net::HttpReply r = MakeReply(200, ui::ContentType(file->path), file->data);
  if (html) {
    r.Set("Content-Security-Policy", ContentSecurityPolicy(policy.port()));
    r.Set("X-Frame-Options", "DENY");
  }
  return r;
}

}  // namespace

struct HostServer::Impl {
  std::unique_ptr<rpc::CallPool> pool;
  std::shared_ptr<Core> core;
  std::unique_ptr<net::LoopbackServer> server;
  std::atomic<bool> stopped{false};
};

HostServer::HostServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HostServer::~HostServer() { Stop(); }

Result<std::unique_ptr<HostServer>> HostServer::Start(const rpc::Bindings& bindings,
                                                      rpc::EventHub& hub, uint16_t port,
                                                      HostOptions options) {
  net::ServerOptions o;
  o.port = port;
  o.threads = 1;
  o.token = base::RandomHex(16);
  o.max_message_bytes = options.max_frame_bytes;
  o.max_queued_bytes = options.max_queued_bytes;
  o.log_message = "host server error";
  auto server = net::LoopbackServer::Listen(std::move(o));
  if (!server) return Wrap(server.error(), "listen on 127.0.0.1:{}", port);

  auto impl = std::make_unique<Impl>();
  const size_t workers = options.workers == 0 ? 1 : options.workers;
  impl->pool = std::make_unique<rpc::CallPool>(rpc::CallPool::Options{.min_threads = 1, .max_threads = workers});
  impl->core = std::make_shared<Core>(bindings, hub, impl->pool.get(), options.max_queued_bytes);
  impl->server = std::move(*server);
  const net::AccessPolicy* policy = &impl->server->policy();
  std::shared_ptr<Core> core = impl->core;
  impl->server->Serve({
      .http = [policy](const net::HttpRequest& req) { return ServeFile(*policy, req); },
      .ws_path = "/bridge",
      .ws = [core](const net::HttpRequest&, std::shared_ptr<net::WsChannel> channel)
          -> std::shared_ptr<net::WsHandler> {
        auto client = std::make_shared<BridgeClient>(core, channel);
        if (!client->Attach()) return nullptr;  // stopping
        return client;
      },
  });
  return std::unique_ptr<HostServer>(new HostServer(std::move(impl)));
}

uint16_t HostServer::port() const { return impl_->server->port(); }
std::string HostServer::token() const { return impl_->server->policy().token(); }
std::string HostServer::url() const {
  return fmt::format("http://127.0.0.1:{}/?token={}", port(), token());
}

void HostServer::Stop() {
  Impl& s = *impl_;
  if (s.stopped.exchange(true)) return;
  // No more events go out once this returns; the hub may go on emitting.
  std::vector<std::pair<rpc::EventHub::SinkId, std::shared_ptr<ClientSink>>> sinks;
  {
    std::lock_guard lock(s.core->mu);
    s.core->stopped = true;
    for (auto& entry : s.core->sinks) sinks.emplace_back(entry.first, std::move(entry.second));
    s.core->sinks.clear();
  }
  for (auto& [id, sink] : sinks) {
    s.core->hub.Detach(id);
    sink->Disable();
  }
  // Every connection is dropped at once: the page's calls end with their scopes.
  s.server->Stop(std::chrono::milliseconds(0));
  // Calls still running finish (the pool's end waits for them); their replies have nowhere
  // to go. Calls not started yet are dropped.
  s.pool->Close();
  s.pool.reset();
}

}  // namespace kelvanto::bridge
