// The only translation unit of the preview that sees Beast and Asio (they cost a lot to
// compile); the routes and every rule they follow live in plain files beside it.
#include "preview/http_server.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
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
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/log.h"

namespace kelvanto::preview {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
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

class Session;

// What every connection shares; sessions keep it alive.
struct Core {
  Core(RequestHandler h, ServerOptions o) : handler(std::move(h)), options(o) {}

  const RequestHandler handler;
  const ServerOptions options;

  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  uint64_t next_id = 1;
  std::map<uint64_t, std::weak_ptr<Session>> live;

  uint64_t Register(std::weak_ptr<Session> s) {
    std::lock_guard lock(mu);
    uint64_t id = next_id++;
    live[id] = std::move(s);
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
};

Response ToResponse(const Request& req, HttpReply reply) {
  Response res{static_cast<http::status>(reply.status), req.version()};
  for (auto& [name, value] : reply.headers) res.insert(name, value);
  if (!reply.Bodiless()) res.content_length(reply.ContentLength());
  res.keep_alive(req.keep_alive());
  res.body().send = !reply.head && !reply.Bodiless();
  res.body().text = std::move(reply.body);
  res.body().file = std::move(reply.file);
  return res;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, std::shared_ptr<Core> core) : stream_(std::move(socket)), core_(std::move(core)) {}
  ~Session() { core_->Unregister(id_); }

  void Run() {
    id_ = core_->Register(weak_from_this());
    DoRead();
  }

  // On the session's strand. Idle connections close at once; a busy one finishes first.
  void CloseIfIdle() {
    if (!busy_) Abort();
  }
  void Abort() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }
  asio::any_io_executor executor() { return stream_.get_executor(); }

 private:
  void DoRead() {
    busy_ = false;
    if (core_->Closing()) return Abort();
    parser_.emplace();
    parser_->body_limit(kMaxRequestBody);
    parser_->header_limit(kMaxRequestHeader);
    stream_.expires_after(core_->options.read_timeout);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, size_t) {
    if (ec == http::error::end_of_stream) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    if (ec) return;  // idle too long, reset, malformed or over a limit: drop the connection
    busy_ = true;
    Request req = parser_->release();
    HttpRequest in;
    in.method = std::string(req.method_string());
    in.target = std::string(req.target());
    for (const auto& field : req) in.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    HttpReply reply;
    try {
      reply = core_->handler(in);
    } catch (const std::exception& e) {
      log::Error().Str("error", e.what()).Msg("preview request failed");
      reply = HttpReply{};
      reply.status = 500;
      reply.Set("Content-Type", "text/plain; charset=utf-8");
      reply.body = "internal error\n";
    }
    auto res = std::make_shared<Response>(ToResponse(req, std::move(reply)));
    stream_.expires_after(core_->options.write_timeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code wec, size_t) {
      if (wec) return;
      if (!res->keep_alive()) {
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, wec);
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
  bool busy_ = false;
};

}  // namespace

struct HttpServer::Impl {
  asio::io_context ioc;
  // The listener lives on a strand of its own: the pool's threads run its handlers.
  asio::strand<asio::io_context::executor_type> accept_strand = asio::make_strand(ioc);
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer retry{accept_strand};
  std::shared_ptr<Core> core;
  std::vector<std::thread> threads;
  uint16_t port = 0;
  std::atomic<bool> stopped{false};

  void DoAccept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
      if (!acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors and the like: try again shortly rather than spin.
        log::Warn().Str("error", ec.message()).Msg("preview daemon serve error");
        retry.expires_after(kAcceptRetry);
        retry.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec) DoAccept();
        });
        return;
      }
      std::make_shared<Session>(std::move(s), core)->Run();
      DoAccept();
    });
  }

  void RunIO() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        log::Error().Str("error", e.what()).Msg("preview daemon serve error");
      }
    }
  }

  // Runs fn on the listener's strand and waits for it.
  template <class Fn>
  void RunOnAcceptor(Fn fn) {
    std::promise<void> done;
    asio::post(accept_strand, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Runs the action on every live connection, each on its own strand (where its socket may
  // be touched), and waits until all have run.
  void ForEachSession(void (Session::*action)()) {
    std::vector<std::shared_ptr<Session>> sessions;
    {
      std::lock_guard lock(core->mu);
      for (const auto& [id, weak] : core->live)
        if (auto s = weak.lock()) sessions.push_back(std::move(s));
    }
    std::vector<std::future<void>> done;
    for (auto& s : sessions) {
      auto task = std::make_shared<std::packaged_task<void()>>([s, action] { ((*s).*action)(); });
      done.push_back(task->get_future());
      asio::post(s->executor(), [task] { (*task)(); });
    }
    sessions.clear();
    for (auto& f : done) f.wait();
  }
};

namespace {

// Binds 127.0.0.1 on a free port other than `avoid`.
beast::error_code Listen(tcp::acceptor& acceptor, uint16_t avoid) {
  beast::error_code ec;
  // Ports the system handed back that must not be taken; held until a new one is found.
  std::vector<tcp::acceptor> held;
  for (int attempt = 0; attempt < 8; ++attempt) {
    tcp::acceptor candidate(acceptor.get_executor());
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    candidate.open(endpoint.protocol(), ec);
    if (!ec) candidate.bind(endpoint, ec);
    if (ec) return ec;
    const uint16_t port = candidate.local_endpoint(ec).port();
    if (ec) return ec;
    if (avoid != 0 && port == avoid) {
      held.push_back(std::move(candidate));
      continue;
    }
    candidate.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor = std::move(candidate);
    return ec;
  }
  return asio::error::address_in_use;
}

}  // namespace

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Shutdown(std::chrono::milliseconds(0)); }

Result<std::unique_ptr<HttpServer>> HttpServer::Start(RequestHandler handler, ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec = Listen(impl->acceptor, options.avoid_port);
  if (!ec) impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return Err("listen tcp 127.0.0.1:0: {}", ec.message());
  impl->core = std::make_shared<Core>(std::move(handler), options);
  impl->DoAccept();
  Impl* raw = impl.get();
  const size_t n = options.threads == 0 ? 1 : options.threads;
  for (size_t i = 0; i < n; ++i) impl->threads.emplace_back([raw] { raw->RunIO(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::Shutdown(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  if (s.stopped.exchange(true)) return;
  {
    std::lock_guard lock(s.core->mu);
    s.core->closing = true;
  }
  s.RunOnAcceptor([&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
    s.retry.cancel();
  });
  s.ForEachSession(&Session::CloseIfIdle);
  {
    std::unique_lock lock(s.core->mu);
    s.core->cv.wait_for(lock, limit, [&s] { return s.core->live.empty(); });
  }
  s.ForEachSession(&Session::Abort);
  s.ioc.stop();
  for (auto& t : s.threads)
    if (t.joinable()) t.join();
}

}  // namespace kelvanto::preview
