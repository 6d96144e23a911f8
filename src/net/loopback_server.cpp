// The servers' translation unit with Beast and Asio (they cost tens of seconds and over a
// gigabyte of memory to compile); everything a route decides lives behind plain types.
#include "net/loopback_server.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/log.h"

namespace kelvanto::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr size_t kMaxRequestBody = 64 * 1024;
constexpr uint32_t kMaxRequestHeader = 16 * 1024;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr size_t kFileChunk = 64 * 1024;

// The body of an answer: text held in memory, or part of an open file read in chunks as the
// socket takes them. Sends nothing for HEAD.
struct ReplyBody {
  struct value_type {
    std::string text;
    std::optional<FileSpan> file;
    bool send = true;
  };

  static std::uint64_t size(const value_type& v) { return v.file ? v.file->length : v.text.size(); }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (!body_.send) return boost::none;
      if (!body_.file) {
        if (sent_ == 1) return boost::none;
        sent_ = 1;
        return {{const_buffers_type(body_.text.data(), body_.text.size()), false}};
      }
      const FileSpan& f = *body_.file;
      if (sent_ >= f.length) return boost::none;
      if (buf_.empty()) buf_.resize(kFileChunk);
      size_t want = static_cast<size_t>(std::min<uint64_t>(kFileChunk, f.length - sent_));
      ssize_t n;
      do {
        n = ::pread(f.fd->get(), buf_.data(), want, static_cast<off_t>(f.offset + sent_));
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        ec = beast::error_code(errno, boost::system::system_category());
        return boost::none;
      }
      if (n == 0) {
        // The file shrank below the length already announced: end the connection.
        ec = http::error::short_read;
        return boost::none;
      }
      sent_ += static_cast<uint64_t>(n);
      return {{const_buffers_type(buf_.data(), static_cast<size_t>(n)), sent_ < f.length}};
    }

   private:
    const value_type& body_;
    uint64_t sent_ = 0;
    std::vector<char> buf_;
  };
};

using Request = http::request<http::string_body>;
using Response = http::response<ReplyBody>;

int64_t NowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// A connection the server can end. CloseIfIdle and Abort run on the connection's strand.
class Conn {
 public:
  virtual ~Conn() = default;
  // Idle HTTP connections and WebSocket clients end; an exchange under way finishes first.
  virtual void CloseIfIdle() = 0;
  virtual void Abort() = 0;
  virtual asio::any_io_executor executor() = 0;

  // Read without the strand, by the accept loop choosing whom to shed.
  std::atomic<bool> idle{false};
  std::atomic<int64_t> idle_since{0};
  std::atomic<bool> shed{false};
};

// What every connection shares; connections keep it alive.
struct Core {
  Core(ServerOptions o, AccessPolicy p) : options(std::move(o)), policy(std::move(p)) {}

  const ServerOptions options;
  const AccessPolicy policy;
  Routes routes;  // set once before the first accept

  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  uint64_t next_id = 1;
  std::map<uint64_t, std::weak_ptr<Conn>> live;

  uint64_t Register(std::weak_ptr<Conn> c) {
    std::lock_guard lock(mu);
    uint64_t id = next_id++;
    live[id] = std::move(c);
    return id;
  }
  void Unregister(uint64_t id) {
    {
      std::lock_guard lock(mu);
      live.erase(id);
    }
    cv.notify_all();
  }
  bool Closing() {
    std::lock_guard lock(mu);
    return closing;
  }

  // Room for one more connection: when full, marks the longest-idle connection to be shed and
  // returns it (to be closed on its strand). False when full and nothing is idle.
  bool MakeRoom(std::shared_ptr<Conn>& victim) {
    // Released after the lock: a last owner ends its connection, which takes the lock.
    std::vector<std::shared_ptr<Conn>> held;
    std::lock_guard lock(mu);
    if (live.size() < options.max_connections) return true;
    held.reserve(live.size());
    size_t counted = 0;
    Conn* oldest = nullptr;
    for (const auto& [id, weak] : live) {
      auto c = weak.lock();
      if (!c) continue;
      // Held before anything else: dropping the last owner here would unregister under the lock.
      held.push_back(c);
      if (c->shed) continue;
      ++counted;
      if (c->idle && (!oldest || c->idle_since < oldest->idle_since)) oldest = c.get();
    }
    if (counted < options.max_connections) return true;
    if (!oldest) return false;
    oldest->shed = true;
    for (auto& c : held)
      if (c.get() == oldest) victim = c;
    return true;
  }

  std::vector<std::shared_ptr<Conn>> Snapshot() {
    std::vector<std::shared_ptr<Conn>> out;
    std::lock_guard lock(mu);
    for (const auto& [id, weak] : live)
      if (auto c = weak.lock()) out.push_back(std::move(c));
    return out;
  }
};

HttpRequest ToPlain(const Request& req) {
  HttpRequest in;
  in.method = std::string(req.method_string());
  in.target = std::string(req.target());
  for (const auto& field : req) in.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  in.body = req.body();
  return in;
}

// The server's own refusals.
HttpReply Refusal(int status, std::string_view text, bool close = true) {
  HttpReply r;
  r.status = status;
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.Set("Cache-Control", "no-store");
  r.Set("X-Content-Type-Options", "nosniff");
  r.Set("Referrer-Policy", "no-referrer");
  r.body = std::string(text);
  r.close = close;
  return r;
}

Response ToResponse(const Request& req, HttpReply reply) {
  Response res{static_cast<http::status>(reply.status), req.version()};
  for (auto& [name, value] : reply.headers) res.insert(name, value);
  if (!reply.Bodiless()) res.content_length(reply.ContentLength());
  res.keep_alive(req.keep_alive() && !reply.close);
  res.body().send = !reply.head && req.method() != http::verb::head && !reply.Bodiless();
  res.body().text = std::move(reply.body);
  res.body().file = std::move(reply.file);
  return res;
}

class WsConn final : public Conn, public WsChannel, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(tcp::socket&& socket, std::shared_ptr<Core> core)
      : ws_(std::move(socket)), executor_(ws_.get_executor()), core_(std::move(core)) {}

  ~WsConn() override {
    Notify();
    core_->Unregister(id_);
  }

  void Run(Request req, const HttpRequest& plain) {
    id_ = core_->Register(weak_from_this());
    handler_ = core_->routes.ws(plain, shared_from_this());
    if (!handler_) return;  // refused: the socket closes with this connection
    ws_.read_message_max(core_->options.max_message_bytes);
    beast::get_lowest_layer(ws_).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    if (KeepAlive()) {
      // Our own pings and pong deadline replace the stream's idle time-out.
      timeouts.idle_timeout = websocket::stream_base::none();
      timeouts.keep_alive_pings = false;
      ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) ArmPongDeadline();
      });
    }
    ws_.set_option(timeouts);
    ws_.async_accept(req, beast::bind_front_handler(&WsConn::OnAccept, shared_from_this()));
  }

  void Send(std::string data, bool text) override {
    pending_.fetch_add(1);
    asio::post(executor_, [self = shared_from_this(), d = std::move(data), text]() mutable {
      self->Enqueue(std::move(d), text);
    });
  }

  bool Offer(std::string data, size_t max_pending, bool text) override {
    if (pending_.fetch_add(1) >= max_pending) {
      pending_.fetch_sub(1);
      return false;
    }
    asio::post(executor_, [self = shared_from_this(), d = std::move(data), text]() mutable {
      self->Enqueue(std::move(d), text);
    });
    return true;
  }

  void Close(int code) override {
    asio::post(executor_, [self = shared_from_this(), code] {
      if (self->closed_ || self->close_code_) return;
      self->close_code_ = code;
      if (self->accepted_ && !self->writing_) self->DoClose();
    });
  }

  void CloseIfIdle() override { Abort(); }
  void Abort() override {
    closed_ = true;
    beast::get_lowest_layer(ws_).close();
  }
  asio::any_io_executor executor() override { return executor_; }

 private:
  bool KeepAlive() const { return core_->options.ws_ping_interval.count() > 0; }

  void ArmPongDeadline() {
    if (closed_) return;
    pong_deadline_.expires_after(core_->options.ws_pong_timeout);
    pong_deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;  // renewed by a pong, or the connection ended
      self->Abort();  // the pending read fails and finishes the connection
    });
  }

  void SchedulePing() {
    if (closed_) return;
    ping_timer_.expires_after(core_->options.ws_ping_interval);
    ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      if (!self->pinging_ && !self->close_code_) {
        self->pinging_ = true;
        self->ArmWriteDeadline();
        self->ws_.async_ping({}, [self](beast::error_code ping_ec) {
          self->pinging_ = false;
          if (!self->writing_) self->write_deadline_.cancel();
          if (ping_ec) self->Abort();
        });
      }
      self->SchedulePing();
    });
  }

  void OnAccept(beast::error_code ec) {
    if (ec) return Finish();
    accepted_ = true;
    if (KeepAlive()) {
      ArmPongDeadline();
      SchedulePing();
    }
    if (close_code_) return DoClose();
    if (!queue_.empty()) DoWrite();
    DoRead();
  }

  void DoRead() { ws_.async_read(buffer_, beast::bind_front_handler(&WsConn::OnRead, shared_from_this())); }

  void OnRead(beast::error_code ec, size_t) {
    if (ec) return Finish();  // closed by the peer, too large (sent 1009), or aborted
    std::string data = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (!closed_) handler_->OnMessage(std::move(data), ws_.got_text());
    DoRead();
  }

  void Enqueue(std::string data, bool text) {
    if (closed_ || close_code_) {
      pending_.fetch_sub(1);
      return;
    }
    queued_bytes_ += data.size();
    if (queued_bytes_ > core_->options.max_queued_bytes) {
      log::Warn().Int("queued", static_cast<int64_t>(queued_bytes_))
          .Msg("websocket client does not read its messages; dropping it");
      pending_.fetch_sub(1);
      Abort();
      return Finish();
    }
    queue_.emplace_back(std::move(data), text);
    if (accepted_ && !writing_) DoWrite();
  }

  // Ends a connection whose write has not completed in time; renewed by each write.
  void ArmWriteDeadline() {
    if (core_->options.ws_write_timeout.count() <= 0) return;
    write_deadline_.expires_after(core_->options.ws_write_timeout);
    write_deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_ || (!self->writing_ && !self->pinging_)) return;
      self->Abort();
    });
  }

  void DoWrite() {
    writing_ = true;
    ArmWriteDeadline();
    ws_.text(queue_.front().second);
    ws_.async_write(asio::buffer(queue_.front().first),
                    beast::bind_front_handler(&WsConn::OnWrite, shared_from_this()));
  }

  void OnWrite(beast::error_code ec, size_t) {
    writing_ = false;
    if (!pinging_) write_deadline_.cancel();
    if (ec) return Finish();
    queued_bytes_ -= queue_.front().first.size();
    queue_.pop_front();
    pending_.fetch_sub(1);
    if (close_code_) return DoClose();
    if (!queue_.empty()) DoWrite();
  }

  // The message being written stays: the write still reads its buffer.
  void DropQueue() {
    const size_t keep = writing_ && !queue_.empty() ? 1 : 0;
    pending_.fetch_sub(queue_.size() - keep);
    queue_.resize(keep);
    queued_bytes_ = keep ? queue_.front().first.size() : 0;
  }

  void DoClose() {
    DropQueue();
    ws_.async_close(websocket::close_reason(static_cast<std::uint16_t>(*close_code_)),
                    [self = shared_from_this()](beast::error_code) { self->Finish(); });
  }

  void Finish() {
    closed_ = true;
    DropQueue();
    ping_timer_.cancel();
    pong_deadline_.cancel();
    write_deadline_.cancel();
    Notify();
  }

  void Notify() {
    if (handler_ && !notified_) {
      notified_ = true;
      handler_->OnClose();
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  asio::any_io_executor executor_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<WsHandler> handler_;
  beast::flat_buffer buffer_;
  std::deque<std::pair<std::string, bool>> queue_;
  size_t queued_bytes_ = 0;
  std::optional<int> close_code_;
  asio::steady_timer ping_timer_{executor_};
  asio::steady_timer pong_deadline_{executor_};
  asio::steady_timer write_deadline_{executor_};
  std::atomic<size_t> pending_{0};  // messages handed in and not yet written or dropped
  bool pinging_ = false;
  bool accepted_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool notified_ = false;
  uint64_t id_ = 0;
};

class HttpConn final : public Conn, public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(tcp::socket&& socket, std::shared_ptr<Core> core) : stream_(std::move(socket)), core_(std::move(core)) {}
  ~HttpConn() override { core_->Unregister(id_); }

  void Run() {
    id_ = core_->Register(weak_from_this());
    DoRead();
  }

  void CloseIfIdle() override {
    if (idle) Abort();
  }
  void Abort() override {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }
  asio::any_io_executor executor() override { return stream_.get_executor(); }

 private:
  void DoRead() {
    idle_since = NowTicks();
    idle = true;
    if (shed || core_->Closing()) return Abort();
    parser_.emplace();
    parser_->body_limit(kMaxRequestBody);
    parser_->header_limit(kMaxRequestHeader);
    stream_.expires_after(core_->options.read_timeout);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpConn::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, size_t) {
    if (ec == http::error::end_of_stream) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    if (ec) return;  // idle too long, reset, malformed or over a limit: drop the connection
    idle = false;
    Request req = parser_->release();
    HttpRequest in = ToPlain(req);
    const Core& core = *core_;
    if (core.options.check_host && !core.policy.HostAllowed(in.Header("Host")))
      return Reply(req, Refusal(403, "forbidden host\n"));
    if (!core.routes.ws_path.empty() && core.routes.ws && ParseTarget(in.target).path == core.routes.ws_path)
      return Upgrade(std::move(req), in);
    HttpReply reply;
    try {
      reply = core.routes.http ? core.routes.http(in) : Refusal(404, "not found\n", false);
    } catch (const std::exception& e) {
      log::Error().Str("error", e.what()).Msg(core.options.log_message);
      reply = Refusal(500, "internal error\n", false);
    }
    Reply(req, std::move(reply));
  }

  void Upgrade(Request req, const HttpRequest& in) {
    const AccessPolicy& policy = core_->policy;
    if (!policy.OriginAllowed(in.Header("Origin"), in.HasHeader("Origin")))
      return Reply(req, Refusal(403, "forbidden origin\n"));
    if (!policy.token().empty()) {
      Target target = ParseTarget(in.target);
      if (!target.has_token || !policy.TokenMatches(target.token))
        return Reply(req, Refusal(401, "missing or wrong token\n"));
    }
    if (!websocket::is_upgrade(req)) return Reply(req, Refusal(400, "WebSocket upgrade expected\n"));
    stream_.expires_never();
    std::make_shared<WsConn>(stream_.release_socket(), core_)->Run(std::move(req), in);
  }

  void Reply(const Request& req, HttpReply reply) {
    auto res = std::make_shared<Response>(ToResponse(req, std::move(reply)));
    stream_.expires_after(core_->options.write_timeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec) return;
      if (!res->keep_alive()) {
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

// Binds 127.0.0.1: the port asked for, or a free one other than `avoid`.
beast::error_code Bind(tcp::acceptor& acceptor, uint16_t port, uint16_t avoid) {
  beast::error_code ec;
  if (port != 0) {
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  }
  // Ports the system handed back that must not be taken; held until a new one is found.
  std::vector<tcp::acceptor> held;
  for (int attempt = 0; attempt < 8; ++attempt) {
    tcp::acceptor candidate(acceptor.get_executor());
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    candidate.open(endpoint.protocol(), ec);
    if (!ec) candidate.bind(endpoint, ec);
    if (ec) return ec;
    const uint16_t got = candidate.local_endpoint(ec).port();
    if (ec) return ec;
    if (avoid != 0 && got == avoid) {
      held.push_back(std::move(candidate));
      continue;
    }
    // Set once the port is chosen (it would let the system hand out a port held above):
    // the connections inherit it, so what they leave after the end (TIME_WAIT) does not keep
    // a later start from binding the same port again.
    candidate.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) candidate.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor = std::move(candidate);
    return ec;
  }
  return asio::error::address_in_use;
}

}  // namespace

struct LoopbackServer::Impl {
  asio::io_context ioc;
  // The listener lives on a strand of its own: the I/O threads run its handlers.
  asio::strand<asio::io_context::executor_type> accept_strand = asio::make_strand(ioc);
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer retry{accept_strand};
  std::shared_ptr<Core> core;
  std::vector<std::thread> threads;
  // Keeps the I/O threads running until Stop ends them. Without it they return as soon as the
  // acceptor is closed and the last connection finished its last operation, and Stop's work
  // posted after that to a connection still alive (held by Stop's own snapshot, or waiting in
  // the queue) never runs: Stop would wait for it forever.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  uint16_t port = 0;
  bool serving = false;
  std::atomic<bool> stopped{false};

  void DoAccept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
      if (!acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors and the like: try again shortly rather than spin.
        log::Warn().Str("error", ec.message()).Msg(core->options.log_message);
        retry.expires_after(kAcceptRetry);
        retry.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec) DoAccept();
        });
        return;
      }
      std::shared_ptr<Conn> victim;
      if (!core->MakeRoom(victim)) {
        beast::error_code ignored;
        s.close(ignored);  // full of busy connections
      } else {
        if (victim) asio::post(victim->executor(), [victim] { victim->CloseIfIdle(); });
        // Started on its own strand: once registered, a stop may reach it from another thread.
        auto conn = std::make_shared<HttpConn>(std::move(s), core);
        asio::post(conn->executor(), [conn] { conn->Run(); });
      }
      DoAccept();
    });
  }

  void RunIO() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        log::Error().Str("error", e.what()).Msg(core->options.log_message);
      }
    }
  }

  // Runs the action on every live connection, each on its own strand (where its socket may
  // be touched); waits until all have run when asked to.
  void ForEach(void (Conn::*action)(), bool wait) {
    std::vector<std::future<void>> done;
    for (auto& c : core->Snapshot()) {
      auto task = std::make_shared<std::packaged_task<void()>>([c, action] { ((*c).*action)(); });
      done.push_back(task->get_future());
      asio::post(c->executor(), [task] { (*task)(); });
    }
    if (wait)
      for (auto& f : done) f.wait();
  }
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() { Stop(std::chrono::milliseconds(0)); }

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Listen(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec = Bind(impl->acceptor, options.port, options.avoid_port);
  if (!ec) impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return Err("{}", ec.message());
  if (options.threads == 0) options.threads = 1;
  if (options.max_connections == 0) options.max_connections = 1;
  AccessPolicy policy(impl->port, options.token);
  impl->core = std::make_shared<Core>(std::move(options), std::move(policy));
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

uint16_t LoopbackServer::port() const { return impl_->port; }
const AccessPolicy& LoopbackServer::policy() const { return impl_->core->policy; }

void LoopbackServer::Serve(Routes routes) {
  Impl& s = *impl_;
  if (s.serving || s.stopped) return;
  s.serving = true;
  s.core->routes = std::move(routes);
  s.work.emplace(s.ioc.get_executor());
  s.DoAccept();
  Impl* raw = impl_.get();
  for (size_t i = 0; i < s.core->options.threads; ++i) s.threads.emplace_back([raw] { raw->RunIO(); });
}

void LoopbackServer::Stop(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  if (s.stopped.exchange(true)) return;
  {
    std::lock_guard lock(s.core->mu);
    s.core->closing = true;
  }
  std::promise<void> closed;
  asio::post(s.accept_strand, [&s, &closed] {
    beast::error_code ec;
    s.acceptor.close(ec);
    s.retry.cancel();
    closed.set_value();
  });
  if (s.serving) closed.get_future().wait();
  // Not waited for: a connection whose route still runs takes the close when it is done.
  s.ForEach(&Conn::CloseIfIdle, false);
  {
    std::unique_lock lock(s.core->mu);
    s.core->cv.wait_for(lock, limit, [&s] { return s.core->live.empty(); });
  }
  if (s.serving) s.ForEach(&Conn::Abort, true);
  s.work.reset();
  s.ioc.stop();
  for (auto& t : s.threads)
    if (t.joinable()) t.join();
}

}  // namespace kelvanto::net
