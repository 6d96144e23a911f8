// The WebSocket client's translation unit with Beast, Asio and OpenSSL (costly to compile);
// URL and proxy rules live in endpoint.cpp.
#include "net/ws_client.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/hash.h"
#include "base/url.h"

namespace kelvanto::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

// Messages read ahead; reading pauses past this until Read takes some.
constexpr size_t kInboxMessages = 64;
// A message is read in pieces of at most this, appended to its own text: no buffer of a
// large message's size stays behind, and nothing is copied once more.
constexpr size_t kReadPiece = 64 * 1024;

// One blocking call's completion, set on the I/O thread.
struct Waiter {
  // Guards done and error. The caller sleeps on cv in Impl::Wait while the I/O thread finishes the
  // operation.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> error;

  void Set(std::optional<Error> e = std::nullopt) {
    std::lock_guard lock(mu);
    // The first result wins. A close, for example, can be completed by both the read loop and the
    // close handler, and the later one must not overwrite what the caller may be reading.
    if (done) return;
    error = std::move(e);
    done = true;
    cv.notify_all();
  }
};

// Gives an oversized message its own error kind, so callers can tell it from a broken connection
// without comparing text.
Error NetError(std::string_view what, const beast::error_code& ec) {
  if (ec == websocket::error::message_too_big)
    return Error(fmt::format("websocket {}: message too big", what), ErrorKind::kTooLarge);
  return Error(fmt::format("websocket {}: {}", what, ec.message()));
}

}  // namespace

// The connection's state and its single I/O thread. Callers post work to that thread and block on
// a Waiter; handlers hold a shared_ptr to this object, so it outlives every pending operation.
struct WsClient::Impl : std::enable_shared_from_this<WsClient::Impl> {
  // Declared before the streams and the timer, which use it, and therefore destroyed after them.
  asio::io_context ioc{1};
  // Keeps run() from returning when nothing is pending, as happens while reading is paused on a
  // full inbox. The destructor releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  ssl::context tls{ssl::context::tls_client};
  // Empty until Connect knows the scheme. The stream is then built in place and its type stays
  // fixed, so handlers can keep a reference to it.
  std::variant<std::monostate, PlainWs, TlsWs> ws;
  asio::steady_timer handshake_timer{ioc};
  std::thread thread;
  WsClientOptions options;
  Endpoint endpoint;
  // Set by the handshake timer before it aborts, so the resulting cancellation is reported as a
  // deadline.
  bool timed_out = false;
  bool aborted = false;  // a step that finishes afterwards must not go on (a connect reopens)

  // I/O thread only.
  beast::flat_buffer buffer;  // one piece
  // Grows across several reads until the message is complete, and never beyond max_message_bytes.
  std::string partial;        // the message being read
  bool partial_cut = false;   // ... past max_message_bytes, its rest passed over
  struct Outgoing {
    std::string data;
    bool text;
    std::shared_ptr<Waiter> waiter;
  };
  // The front entry is the one being written, and it stays there until its write completes. At
  // most one write is under way at a time, as the stream requires.
  std::deque<Outgoing> outbox;
  bool writing = false;
  bool reading = false;
  // Once set, Enqueue refuses new messages and DoWrite starts the close as soon as the outbox is
  // empty, so messages queued earlier still go out first.
  std::optional<websocket::close_reason> close_pending;
  std::shared_ptr<Waiter> close_waiter;

  // Shared with the callers.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<WsMessage> inbox;
  std::optional<Error> ended;  // why no more messages come
  // Stays empty when the connection ended without a closing handshake.
  std::optional<int> peer_close;

  // Runs fn on whichever stream is in use and does nothing before one is chosen. fn is compiled
  // for both stream types.
  template <class Fn>
  void With(Fn&& fn) {
    std::visit([&](auto& s) {
      if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) fn(s);
    }, ws);
  }

  // Ends the connection without a closing handshake: closing the socket makes its pending
  // operations finish with an error, which in turn releases their waiters. Must run on the I/O
  // thread.
  void Abort() {
    aborted = true;
    With([](auto& s) {
      beast::error_code ec;
      beast::get_lowest_layer(s).socket().close(ec);
      // A close handshake keeps its own timer (the handshake limit) running after the socket
      // closed, and the I/O thread, and so the destructor, would wait it out: drop it.
      s.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    });
  }

  void End(Error why) {
    std::lock_guard lock(mu);
    // The first reason is kept: one failure often causes others, and the later ones would hide it.
    if (!ended) ended = std::move(why);
    cv.notify_all();
  }

  // Waits for the waiter within the context; when the context ends first, runs `on_cancel`
  // on the I/O thread and waits for the operation to give up.
  std::optional<Error> Wait(const Context& ctx, Waiter& w, const std::function<void()>& on_cancel) {
    {
      // Declared before the lock: it may run at once, and its end waits for a running call.
      std::stop_callback wake(ctx.StopToken(), [&w] {
        // Takes the lock before notifying, so a stop cannot slip in between the waiter's check of
        // its condition and its going to sleep.
        std::lock_guard l(w.mu);
        w.cv.notify_all();
      });
      std::unique_lock lock(w.mu);
      auto deadline = ctx.Deadline();
      auto ready = [&] { return w.done || ctx.Done(); };
      if (deadline) w.cv.wait_until(lock, *deadline, ready);
      else w.cv.wait(lock, ready);
      // A finished operation counts even if the context ended at the same moment.
      if (w.done) return w.error;
    }
    asio::post(ioc, on_cancel);
    std::unique_lock lock(w.mu);
    // No deadline here: the operation has to finish before the call returns, and on_cancel is what
    // makes it do so. The context's own error is then reported rather than the cancellation it
    // caused.
    w.cv.wait(lock, [&] { return w.done; });
    auto err = ctx.Err();
    return err ? w.error : std::optional<Error>(err.error());
  }

  template <class Ws>
  asio::awaitable<void> Handshake(Ws& s) {
    auto& lowest = beast::get_lowest_layer(s);
    tcp::resolver resolver(ioc);
    // Only the address to dial changes with a proxy. The Host header, the TLS name and the
    // certificate check below keep using the endpoint itself.
    Endpoint dial = endpoint;
    std::optional<Endpoint> proxy;
    if (!options.proxy.empty()) {
      proxy = ParseEndpoint(options.proxy);
      if (!proxy || proxy->tls) throw std::runtime_error("unsupported proxy " + base::RedactURL(options.proxy));
      dial = *proxy;
    }
    auto found = co_await resolver.async_resolve(dial.host, dial.port, asio::use_awaitable);
    // Closing the socket does not stop a name lookup, and async_connect would open a new socket
    // after an Abort. The flag is therefore checked after each of these two steps.
    if (aborted) throw boost::system::system_error(asio::error::operation_aborted);
    co_await lowest.async_connect(found, asio::use_awaitable);
    if (aborted) throw boost::system::system_error(asio::error::operation_aborted);
    // An IPv6 address needs brackets to keep its colons apart from the port's: host "::1" and port
    // "443" give "[::1]:443".
    std::string authority = endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
    authority += ":" + endpoint.port;
    // The tunnel has to stand before TLS starts, since the TLS handshake then runs through it with
    // the endpoint and not with the proxy.
    if (proxy) {
      http::request<http::empty_body> req{http::verb::connect, authority, 11};
      req.set(http::field::host, authority);
      if (!proxy->userinfo.empty())
        req.set(http::field::proxy_authorization, "Basic " + base::Base64Encode(proxy->userinfo));
      co_await http::async_write(lowest, req, asio::use_awaitable);
      beast::flat_buffer buf;
      http::response_parser<http::empty_body> parser;
      parser.skip(true);  // an answer to CONNECT has no body
      co_await http::async_read(lowest, buf, parser, asio::use_awaitable);
      if (parser.get().result_int() != 200)
        throw std::runtime_error(fmt::format("proxy refused the tunnel: {}", parser.get().result_int()));
    }
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      auto& tls_stream = s.next_layer();
      // Names the host in the TLS greeting, so a server with several certificates can choose the
      // right one. The verification below then checks the certificate against the same name.
      if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), endpoint.host.c_str()))
        throw std::runtime_error("TLS server name rejected");
      tls_stream.set_verify_mode(ssl::verify_peer);
      tls_stream.set_verify_callback(ssl::host_name_verification(endpoint.host));
      co_await tls_stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    }
    HeaderList headers = options.headers;
    s.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    // Passed over, a large message is read in full (0: no bound) and its rest dropped here.
    s.read_message_max(options.skip_oversized ? 0 : options.max_message_bytes);
    // The default port stays out of Host, as browsers send it.
    // (Named locals only around co_await: g++ 12 mishandles temporaries there.)
    std::string host_header = authority;
    // Cuts at the last colon, which is always the port's: "[::1]:443" becomes "[::1]" for wss,
    // while "example:8443" stays whole.
    if (endpoint.port == (endpoint.tls ? "443" : "80")) host_header.resize(authority.rfind(':'));
    co_await s.async_handshake(host_header, endpoint.target, asio::use_awaitable);
  }

  template <class Ws>
  void StartHandshake(Ws& s, std::shared_ptr<Waiter> w) {
    // One limit for the whole way: name lookup, connect, proxy tunnel, TLS and upgrade.
    handshake_timer.expires_after(options.handshake_timeout);
    handshake_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      // An error here means the timer was cancelled because the handshake ended first.
      if (ec) return;
      self->timed_out = true;
      self->Abort();
    });
    asio::co_spawn(ioc, Handshake(s), [self = shared_from_this(), w, &s](std::exception_ptr e) {
      self->handshake_timer.cancel();
      if (!e) {
        // The TCP stream's own timer is switched off because the WebSocket layer now keeps the
        // time-outs; both together could end a healthy connection.
        beast::get_lowest_layer(s).expires_never();
        s.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        w->Set();
        self->DoRead();
        return;
      }
      // Checked before the exception, which after a time-out would only say that the operation was
      // cancelled.
      if (self->timed_out) return w->Set(Error("websocket handshake timed out", ErrorKind::kDeadline));
      try {
        std::rethrow_exception(e);
      } catch (const boost::system::system_error& se) {
        w->Set(NetError("handshake", se.code()));
      } catch (const std::exception& ex) {
        w->Set(Error(fmt::format("websocket handshake: {}", ex.what())));
      }
    });
  }

  void DoRead() {
    {
      std::lock_guard lock(mu);
      // At 64 waiting messages no further read is started, so a slow caller holds the peer back
      // through TCP instead of filling memory. Read starts the loop again.
      if (ended || inbox.size() >= kInboxMessages) {
        reading = false;
        return;
      }
    }
    ReadPiece();
  }

  void ReadPiece() {
    reading = true;
    With([this](auto& s) {
      s.async_read_some(buffer, kReadPiece, [self = shared_from_this(), &s](beast::error_code ec, size_t) {
        if (ec) {
          // A close frame came: that is the end, whatever went wrong while answering it.
          if (ec == websocket::error::closed || s.reason().code != websocket::close_code::none) {
            int code = static_cast<int>(s.reason().code);
            {
              std::lock_guard lock(self->mu);
              self->peer_close = code;
            }
            self->End(Error(fmt::format("websocket closed: {}", code)));
          } else {
            self->End(NetError("read", ec));
          }
          self->reading = false;
          self->FailWrites(ec);
          if (self->close_waiter) self->close_waiter->Set();
          return;
        }
        self->TakePiece();
        if (!s.is_message_done()) return self->ReadPiece();
        // The text flag belongs to the message just finished, so it is taken before the next read
        // can change it.
        WsMessage m{std::move(self->partial), s.got_text(), self->partial_cut};
        self->partial = std::string();
        self->partial_cut = false;
        {
          std::lock_guard lock(self->mu);
          self->inbox.push_back(std::move(m));
          self->cv.notify_all();
        }
        self->DoRead();
      });
    });
  }

  void TakePiece() {
    const std::string_view piece(static_cast<const char*>(buffer.data().data()), buffer.size());
    // Space left for this message. With a limit of 10 and 8 bytes held, room is 2: of a 5-byte
    // piece 2 bytes are kept and the message is marked as cut. A piece that fits exactly does not
    // mark it.
    const size_t room = options.max_message_bytes > partial.size() ? options.max_message_bytes - partial.size() : 0;
    if (!partial_cut) partial.append(piece.substr(0, room));
    if (piece.size() > room) partial_cut = true;
    // Empties the buffer even when bytes were dropped, so the next piece starts at its beginning
    // and the buffer need not grow.
    buffer.consume(buffer.size());
  }

  void FailWrites(const beast::error_code& ec) {
    for (auto& o : outbox) o.waiter->Set(NetError("write", ec ? ec : asio::error::not_connected));
    outbox.clear();
  }

  void Enqueue(Outgoing o) {
    {
      std::lock_guard lock(mu);
      if (ended || close_pending) {
        o.waiter->Set(Error("websocket write: connection closed"));
        return;
      }
    }
    outbox.push_back(std::move(o));
    // If a write is under way, its completion handler picks this message up; starting a second one
    // here would overlap the two.
    if (!writing) DoWrite();
  }

  void DoWrite() {
    if (outbox.empty()) {
      if (close_pending) DoClose();
      return;
    }
    writing = true;
    With([this](auto& s) {
      s.text(outbox.front().text);
      // The buffer only points at the queued text. Enqueue may append meanwhile, because a deque
      // keeps its existing elements in place when it grows at the end.
      s.async_write(asio::buffer(outbox.front().data), [self = shared_from_this()](beast::error_code ec, size_t) {
        self->writing = false;
        if (ec) {
          self->FailWrites(ec);
          return;
        }
        self->outbox.front().waiter->Set();
        self->outbox.pop_front();
        self->DoWrite();
      });
    });
  }

  void DoClose() {
    With([this](auto& s) {
      // The read loop may be pending at the same time and may see the peer's close frame first;
      // whichever handler comes first decides the result.
      s.async_close(*close_pending, [self = shared_from_this(), &s](beast::error_code ec) {
        if (ec) {
          self->End(NetError("close", ec));
          self->close_waiter->Set(NetError("close", ec));
          return;
        }
        int code = static_cast<int>(s.reason().code);
        {
          std::lock_guard lock(self->mu);
          self->peer_close = code;
        }
        self->End(Error(fmt::format("websocket closed: {}", code)));
        self->close_waiter->Set();
      });
    });
  }
};

WsClient::WsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Aborts on the I/O thread, where the stream may be touched, then drops the work guard so that
// run() returns once the last handlers are through. Joining waits for that.
WsClient::~WsClient() {
  if (!impl_) return;  // moved from
  asio::post(impl_->ioc, [impl = impl_] {
    impl->Abort();
    impl->handshake_timer.cancel();
    impl->work.reset();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<WsClient>> WsClient::Connect(const Context& ctx, std::string_view url, WsClientOptions options) {
  auto endpoint = ParseEndpoint(url);
  // ParseEndpoint is also used for proxy addresses, so its success does not prove a WebSocket URL;
  // the scheme is checked as well.
  if (!endpoint || !(url.starts_with("ws://") || url.starts_with("wss://")))
    return ErrKind(ErrorKind::kInvalid, "websocket: unsupported URL {}", base::RedactURL(url));
  KV_TRY(ctx.Err());
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->endpoint = *endpoint;
  if (endpoint->tls) {
    beast::error_code ec;
    if (impl->options.ca_file.empty()) impl->tls.set_default_verify_paths(ec);
    else impl->tls.load_verify_file(impl->options.ca_file, ec);
    if (ec) return Err("websocket: load trusted certificates: {}", ec.message());
    impl->ws.emplace<TlsWs>(impl->ioc, impl->tls);
  } else {
    impl->ws.emplace<PlainWs>(impl->ioc);
  }
  // The thread gets a plain pointer, because the client joins it before giving up its own
  // reference.
  impl->thread = std::thread([raw = impl.get()] { raw->ioc.run(); });
  WsClient client(impl);  // joins the thread on every early return

  auto w = std::make_shared<Waiter>();
  asio::post(impl->ioc, [impl, w] { impl->With([&](auto& s) { impl->StartHandshake(s, w); }); });
  if (auto err = impl->Wait(ctx, *w, [impl] { impl->Abort(); })) return std::unexpected(*err);
  // Moving impl_ out leaves the local client empty, so its destructor does not end the connection
  // just made.
  return std::unique_ptr<WsClient>(new WsClient(std::move(client.impl_)));
}

Status WsClient::Send(const Context& ctx, std::string_view data, bool text) {
  KV_TRY(ctx.Err());
  auto w = std::make_shared<Waiter>();
  asio::post(impl_->ioc, [impl = impl_, w, d = std::string(data), text]() mutable {
    impl->Enqueue({std::move(d), text, w});
  });
  // A context that ends during the write takes the whole connection down: part of the frame may
  // already be sent, and nothing else could follow it.
  if (auto err = impl_->Wait(ctx, *w, [impl = impl_] { impl->Abort(); })) return std::unexpected(*err);
  return Ok();
}

Result<WsMessage> WsClient::Read(const Context& ctx) {
  Impl& s = *impl_;
  // Declared before the lock: it may run at once, and its end waits for a running call.
  std::stop_callback wake(ctx.StopToken(), [&s] {
    std::lock_guard l(s.mu);
    s.cv.notify_all();
  });
  std::unique_lock lock(s.mu);
  auto ready = [&] { return !s.inbox.empty() || s.ended || ctx.Done(); };
  if (auto deadline = ctx.Deadline()) s.cv.wait_until(lock, *deadline, ready);
  else s.cv.wait(lock, ready);
  // Messages come before the end reason and the context's error, so what arrived before a close
  // can still be read. Unlike Send, a Read that gives up leaves the connection as it is.
  if (!s.inbox.empty()) {
    WsMessage m = std::move(s.inbox.front());
    s.inbox.pop_front();
    // True only when this call took the inbox from 64 to 63, the one step at which reading may
    // have been paused. The posted check skips the restart if the loop is still running.
    if (s.inbox.size() + 1 == kInboxMessages)
      asio::post(s.ioc, [impl = impl_] {
        if (!impl->reading) impl->DoRead();
      });
    return m;
  }
  if (s.ended) return std::unexpected(*s.ended);
  KV_TRY(ctx.Err());
  return std::unexpected(Error("context deadline exceeded", ErrorKind::kDeadline));
}

Status WsClient::Close(const Context& ctx, int code, std::string_view reason) {
  KV_TRY(ctx.Err());
  auto w = std::make_shared<Waiter>();
  asio::post(impl_->ioc, [impl = impl_, w, code, r = std::string(reason)] {
    {
      std::lock_guard lock(impl->mu);
      if (impl->ended || impl->close_pending) return w->Set(Error("websocket close: connection closed"));
    }
    impl->close_pending = websocket::close_reason(static_cast<websocket::close_code>(code), r);
    impl->close_waiter = w;
    // With nothing queued this goes straight to the close; otherwise the running write reaches it
    // after the last message.
    if (!impl->writing) impl->DoWrite();
  });
  if (auto err = impl_->Wait(ctx, *w, [impl = impl_] { impl->Abort(); })) return std::unexpected(*err);
  return Ok();
}

std::optional<int> WsClient::CloseCode() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peer_close;
}

}  // namespace kelvanto::net
