// The only translation unit of the host that sees Beast and Asio (they cost a lot to
// compile); everything it decides without a socket lives in host_protocol.
#include "bridge/host_server.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/ids.h"
#include "base/log.h"
#include "bridge/host_protocol.h"
#include "rpc/frames.h"
#include "ui/assets.h"

namespace kelvanto::bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr size_t kMaxRequestBody = 64 * 1024;
constexpr uint32_t kMaxRequestHeader = 16 * 1024;
constexpr auto kHttpIdle = std::chrono::seconds(30);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

class WsSession;

// A connection the server can drop at shutdown. Abort runs on the I/O thread.
class Session {
 public:
  virtual ~Session() = default;
  virtual void Abort() = 0;
};

// Events of the hub for one WebSocket client. Once disabled it posts nothing more, so the
// server can stop while the hub goes on emitting.
class ClientSink final : public rpc::EventSink {
 public:
  explicit ClientSink(std::weak_ptr<WsSession> session) : session_(std::move(session)) {}
  void Emit(std::string_view event, const base::Json& payload) override;
  void Disable() {
    std::lock_guard lock(mu_);
    session_.reset();
  }

 private:
  std::mutex mu_;
  std::weak_ptr<WsSession> session_;
};

// What every connection shares; sessions keep it alive, so it outlives them all.
struct Core {
  Core(const rpc::Bindings& b, rpc::EventHub& h, AccessPolicy p, HostOptions o,
       asio::thread_pool* workers)
      : bindings(b), hub(h), policy(std::move(p)), options(o), pool(workers) {}

  const rpc::Bindings& bindings;
  rpc::EventHub& hub;
  const AccessPolicy policy;
  const HostOptions options;
  asio::thread_pool* const pool;

  std::mutex mu;
  bool stopped = false;
  uint64_t next_session = 1;
  std::map<uint64_t, std::weak_ptr<Session>> live;
  std::map<rpc::EventHub::SinkId, std::shared_ptr<ClientSink>> sinks;

  uint64_t Register(std::weak_ptr<Session> s) {
    std::lock_guard lock(mu);
    uint64_t id = next_session++;
    live[id] = std::move(s);
    return id;
  }
  void Unregister(uint64_t id) {
    std::lock_guard lock(mu);
    live.erase(id);
  }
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

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Response MakeResponse(const Request& req, http::status status, std::string_view type,
                      std::string_view body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.keep_alive(req.keep_alive());
  if (req.method() == http::verb::head) {
    res.content_length(body.size());
  } else {
    res.body() = std::string(body);
    res.prepare_payload();
  }
  return res;
}

Response PlainResponse(const Request& req, http::status status, std::string_view text) {
  return MakeResponse(req, status, "text/plain; charset=utf-8", text);
}

class WsSession final : public Session, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, std::shared_ptr<Core> core)
      : ws_(std::move(socket)), executor_(ws_.get_executor()), core_(std::move(core)) {}

  ~WsSession() override {
    if (sink_id_) core_->DetachSink(*sink_id_);
    core_->Unregister(id_);
  }

  // The sink is attached before the handshake completes, so a client that has finished its
  // handshake receives every event emitted from then on.
  void Run(Request req) {
    id_ = core_->Register(weak_from_this());
    // The client's calls end when it goes away (a reload closes the socket).
    scope_ = core_->bindings.OpenScope();
    sink_id_ = core_->AttachSink(std::make_shared<ClientSink>(weak_from_this()));
    if (!sink_id_) return;  // stopping
    ws_.read_message_max(core_->options.max_frame_bytes);
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept(req, beast::bind_front_handler(&WsSession::OnAccept, shared_from_this()));
  }

  // Queues a frame; callable from any thread.
  void Send(std::string frame) {
    asio::post(executor_, [self = shared_from_this(), f = std::move(frame)]() mutable {
      self->Enqueue(std::move(f));
    });
  }

  void Abort() override {
    closed_ = true;
    beast::get_lowest_layer(ws_).close();
  }

 private:
  void OnAccept(beast::error_code ec) {
    if (ec) return Finish();
    accepted_ = true;
    if (!queue_.empty()) DoWrite();
    DoRead();
  }

  void DoRead() {
    ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, size_t) {
    if (ec) return Finish();  // closed by the peer, too large (sent 1009), or aborted
    if (!ws_.got_text()) {
      buffer_.consume(buffer_.size());
      Enqueue(NonTextFrameReply());
      return DoRead();
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    asio::post(*core_->pool, [self = shared_from_this(), t = std::move(text)] {
      self->Send(HandleCallFrame(self->core_->bindings, *self->scope_, t));
    });
    DoRead();
  }

  void Enqueue(std::string frame) {
    if (closed_) return;
    queued_bytes_ += frame.size();
    if (queued_bytes_ > core_->options.max_queued_bytes) {
      log::Warn().Int("queued", static_cast<int64_t>(queued_bytes_))
          .Msg("host client does not read its frames; dropping it");
      Abort();
      return Finish();
    }
    queue_.push_back(std::move(frame));
    if (accepted_ && queue_.size() == 1) DoWrite();
  }

  void DoWrite() {
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()),
                    beast::bind_front_handler(&WsSession::OnWrite, shared_from_this()));
  }

  void OnWrite(beast::error_code ec, size_t) {
    if (ec) return Finish();
    queued_bytes_ -= queue_.front().size();
    queue_.pop_front();
    if (!queue_.empty()) DoWrite();
  }

  void Finish() {
    closed_ = true;
    queue_.clear();
    if (scope_) scope_->Cancel();
    if (sink_id_) core_->DetachSink(*sink_id_);
    sink_id_.reset();
  }

  websocket::stream<beast::tcp_stream> ws_;
  asio::any_io_executor executor_;
  std::shared_ptr<Core> core_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  bool accepted_ = false;
  bool closed_ = false;
  uint64_t id_ = 0;
  std::optional<rpc::EventHub::SinkId> sink_id_;
  std::shared_ptr<rpc::CallScope> scope_;
};

void ClientSink::Emit(std::string_view event, const base::Json& payload) {
  std::string frame = rpc::EventFrame(event, payload);
  std::shared_ptr<WsSession> session;  // released after the lock: it may be the last owner
  std::lock_guard lock(mu_);
  session = session_.lock();
  if (session) session->Send(std::move(frame));
}

class HttpSession final : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<Core> core)
      : stream_(std::move(socket)), core_(std::move(core)) {}
  ~HttpSession() override { core_->Unregister(id_); }

  void Run() {
    id_ = core_->Register(weak_from_this());
    DoRead();
  }

  void Abort() override { stream_.close(); }

 private:
  void DoRead() {
    parser_.emplace();
    parser_->body_limit(kMaxRequestBody);
    parser_->header_limit(kMaxRequestHeader);
    stream_.expires_after(kHttpIdle);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, size_t) {
    if (ec == http::error::end_of_stream) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    if (ec) return;  // idle, reset or over a limit: drop the connection
    Route(parser_->release());
  }

  void Route(Request req) {
    const AccessPolicy& policy = core_->policy;
    Target target = ParseTarget(req.target());
    if (!policy.HostAllowed(req[http::field::host]))
      return Reply(PlainResponse(req, http::status::forbidden, "forbidden host\n"), true);
    if (target.path == "/bridge") return Upgrade(std::move(req), target);
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      Response res = PlainResponse(req, http::status::method_not_allowed, "method not allowed\n");
      res.set(http::field::allow, "GET, HEAD");
      return Reply(std::move(res));
    }
    const EmbeddedFile* file = ui::FindAsset(target.path);
    if (!file) return Reply(PlainResponse(req, http::status::not_found, "not found\n"));
    bool html = EndsWith(file->path, ".html");
    if (html && !(target.has_token && policy.TokenMatches(target.token)))
      return Reply(PlainResponse(req, http::status::unauthorized, "missing or wrong token\n"));
    Response res = MakeResponse(req, http::status::ok, ui::ContentType(file->path), file->data);
    if (html) {
      res.set("Content-Security-Policy", ContentSecurityPolicy(policy.port()));
      res.set("X-Frame-Options", "DENY");
    }
    Reply(std::move(res));
  }

  void Upgrade(Request req, const Target& target) {
    const AccessPolicy& policy = core_->policy;
    auto origin = req.find(http::field::origin);
    bool has_origin = origin != req.end();
    std::string_view origin_text = has_origin ? std::string_view(origin->value()) : "";
    if (!policy.OriginAllowed(origin_text, has_origin))
      return Reply(PlainResponse(req, http::status::forbidden, "forbidden origin\n"), true);
    if (!target.has_token || !policy.TokenMatches(target.token))
      return Reply(PlainResponse(req, http::status::unauthorized, "missing or wrong token\n"), true);
    if (!websocket::is_upgrade(req))
      return Reply(PlainResponse(req, http::status::bad_request, "WebSocket upgrade expected\n"),
                   true);
    stream_.expires_never();
    std::make_shared<WsSession>(stream_.release_socket(), core_)->Run(std::move(req));
  }

  void Reply(Response res, bool close = false) {
    if (close) res.keep_alive(false);
    auto sp = std::make_shared<Response>(std::move(res));
    http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, size_t) {
      if (ec) return;
      if (!sp->keep_alive()) {
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        return;
      }
      self->DoRead();
    });
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Core> core_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  uint64_t id_ = 0;
};

}  // namespace

struct HostServer::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::unique_ptr<asio::thread_pool> pool;
  std::shared_ptr<Core> core;
  std::thread io_thread;
  uint16_t port = 0;
  std::string token;
  std::atomic<bool> stopped{false};

  void DoAccept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
      if (!acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors and the like: try again shortly rather than spin.
        log::Warn().Str("error", ec.message()).Msg("host server cannot accept a connection");
        retry.expires_after(kAcceptRetry);
        retry.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec) DoAccept();
        });
        return;
      }
      std::make_shared<HttpSession>(std::move(s), core)->Run();
      DoAccept();
    });
  }

  void RunIO() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        log::Error().Str("error", e.what()).Msg("host server handler failed");
      }
    }
  }
};

HostServer::HostServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HostServer::~HostServer() { Stop(); }

Result<std::unique_ptr<HostServer>> HostServer::Start(const rpc::Bindings& bindings,
                                                      rpc::EventHub& hub, uint16_t port,
                                                      HostOptions options) {
  auto impl = std::make_unique<Impl>();
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  beast::error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err("listen on 127.0.0.1:{}: {}", port, ec.message());
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return Err("listen on 127.0.0.1:{}: {}", port, ec.message());

  impl->token = base::RandomHex(16);
  impl->pool = std::make_unique<asio::thread_pool>(options.workers == 0 ? 1 : options.workers);
  impl->core = std::make_shared<Core>(bindings, hub, AccessPolicy(impl->port, impl->token),
                                      options, impl->pool.get());
  impl->DoAccept();
  Impl* raw = impl.get();
  impl->io_thread = std::thread([raw] { raw->RunIO(); });
  return std::unique_ptr<HostServer>(new HostServer(std::move(impl)));
}

uint16_t HostServer::port() const { return impl_->port; }
std::string HostServer::token() const { return impl_->token; }
std::string HostServer::url() const {
  return fmt::format("http://127.0.0.1:{}/?token={}", impl_->port, impl_->token);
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
  // Close the listener and every connection on the I/O thread (sessions are not
  // thread-safe), then end it; handlers still queued are destroyed with the io_context.
  std::promise<void> closed;
  asio::post(s.ioc, [&s, &closed] {
    beast::error_code ec;
    s.acceptor.close(ec);
    s.retry.cancel();
    std::vector<std::weak_ptr<Session>> live;
    {
      std::lock_guard lock(s.core->mu);
      for (const auto& entry : s.core->live) live.push_back(entry.second);
    }
    for (const auto& weak : live)
      if (auto session = weak.lock()) session->Abort();
    closed.set_value();
  });
  closed.get_future().wait();
  s.ioc.stop();
  if (s.io_thread.joinable()) s.io_thread.join();
  // Calls still running finish; their replies have nowhere to go.
  s.pool->join();
}

}  // namespace kelvanto::bridge
