#pragma once
// An HTTP/1.1 server on 127.0.0.1 with an optional WebSocket route, for servers that act for
// the user (the headless host, the preview server, ...). Plain interface: Beast and Asio stay
// in loopback_server.cpp.
//
//   auto server = KV_TRY(net::LoopbackServer::Listen({.token = token}));  // bound, not serving
//   const net::AccessPolicy& policy = server->policy();                    // knows the port now
//   server->Serve({.http = [&](const net::HttpRequest& req) { ... },
//                  .ws_path = "/bridge",
//                  .ws = [&](const net::HttpRequest& req, std::shared_ptr<net::WsChannel> ch) {...}});
//   ...
//   server->Stop(std::chrono::seconds(2));
//
// What the server decides before a route runs (net/access_policy.h):
//   - a Host header that does not name the server: 403 "forbidden host", connection closed;
//   - on the WebSocket path: a foreign Origin 403 "forbidden origin", a missing or wrong
//     "token" query parameter (when the server has a token) 401 "missing or wrong token", a
//     request that is no upgrade 400; each closes the connection.
// Connections: at most `max_connections`; a new one beyond that ends the connection that has
// been idle (between requests) longest, or is closed at once when none is idle. A request must
// arrive within `read_timeout`, an answer be taken within `write_timeout`.
//
// Threads: routes run on the server's I/O threads, one connection at a time on each, so a
// route that blocks holds a connection and a thread: hand long work to a pool. Listen, Serve
// and Stop are called from one owner thread; policy() and port() from any.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/access_policy.h"
#include "net/http_types.h"

namespace kelvanto::net {

struct ServerOptions {
  uint16_t port = 0;        // 0: a free port the system picks
  uint16_t avoid_port = 0;  // with port 0: a port this start must not take (the previous run's)
  size_t threads = 1;
  size_t max_connections = 256;
  std::chrono::milliseconds read_timeout{30'000};
  std::chrono::milliseconds write_timeout{30'000};
  bool check_host = true;
  std::string token{};  // asked of WebSocket upgrades; empty: none
  // WebSocket: larger messages close the connection (code 1009); a client that lets more than
  // `max_queued_bytes` wait for it is dropped.
  size_t max_message_bytes = 16u << 20;
  size_t max_queued_bytes = 64u << 20;
  // Keep-alive of WebSocket clients: with a ping interval, the server pings every interval and
  // drops a client whose last pong (or upgrade) is older than `ws_pong_timeout`; only pongs
  // count, so a client that talks but no longer answers pings is still dropped. Zero: the
  // stream's own idle time-out instead.
  std::chrono::milliseconds ws_ping_interval{0};
  std::chrono::milliseconds ws_pong_timeout{0};
  // A WebSocket message (or ping) the client does not take within this ends its connection;
  // zero: no limit beyond max_queued_bytes.
  std::chrono::milliseconds ws_write_timeout{0};
  // The message of the log records about accept and route failures.
  std::string log_message = "loopback server error";
};

// The server's side of one WebSocket client. Thread-safe; calls after the connection ended
// do nothing.
class WsChannel {
 public:
  virtual ~WsChannel() = default;
  virtual void Send(std::string data, bool text = true) = 0;
  // Send, unless `max_pending` messages already wait to be written: then false and nothing
  // is queued, so a slow client loses messages instead of the server's memory.
  virtual bool Offer(std::string data, size_t max_pending, bool text = true) = 0;
  // Sends a close frame with the code and ends the connection.
  virtual void Close(int code) = 0;
};

// What a WebSocket client's messages go to. Calls come on the connection's I/O thread, one at
// a time; OnClose comes once, last, however the connection ended.
class WsHandler {
 public:
  virtual ~WsHandler() = default;
  virtual void OnMessage(std::string data, bool text) = 0;
  virtual void OnClose() = 0;
};

struct Routes {
  // Every request but the WebSocket path's. HEAD answers go out without their body.
  std::function<HttpReply(const HttpRequest&)> http{};
  std::string ws_path{};  // "" for none
  // Called for an admitted upgrade before the handshake; messages the handler sends through
  // the channel go out once the handshake is done. Null refuses (the connection is dropped).
  // The handler should hold the channel weakly: the connection owns the handler.
  std::function<std::shared_ptr<WsHandler>(const HttpRequest&, std::shared_ptr<WsChannel>)> ws{};
};

class LoopbackServer {
 public:
  // Binds 127.0.0.1 (a fixed port, or a free one other than avoid_port); the error is the
  // system's reason.
  static Result<std::unique_ptr<LoopbackServer>> Listen(ServerOptions options);
  ~LoopbackServer();  // Stop(0)
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const;
  const AccessPolicy& policy() const;

  // Starts accepting and the I/O threads. Once only.
  void Serve(Routes routes);
  // Stops accepting and closes idle connections and WebSocket clients at once; HTTP exchanges
  // under way get up to `limit` to finish, then every connection is dropped. Returns when the
  // I/O threads have ended. Idempotent; must not be called from a route.
  void Stop(std::chrono::milliseconds limit);

 private:
  struct Impl;
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvanto::net
