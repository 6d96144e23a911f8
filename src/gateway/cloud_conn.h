#pragma once
// A connection to a remote or cloud gateway: a WebSocket at the ticket's address with its
// token as the "token" query parameter. It writes "req" frames and keeps only the "event"
// frames it reads, in a queue of 256 (more are dropped); replies are not awaited.
//
//   auto conn = KV_TRY(gateway::DialGateway(ctx, ticket));
//   KV_TRY(conn->Call("message.send", &params));
//   while (auto ev = conn->Events().Pop(stop)) ...   // ends when the connection does
//   conn->Close();
//
// Threads: one reader thread per connection; Call, Close and Events from any thread, and
// only one write at a time reaches the connection.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "cloud/client.h"
#include "gateway/local_gateway.h"
#include "gateway/queue.h"

namespace kelvanto::net {
class WsClient;
}

namespace kelvanto::gateway {

inline constexpr std::chrono::seconds kHandshakeTimeout{45};

// The address dialled: the URL, then the token as an escaped query value (a token holding
// "&", "#" or "+" reaches the peer as it is).
std::string GatewayDialURL(std::string_view ws_url, std::string_view token);

class CloudConn {
 public:
  ~CloudConn();
  CloudConn(const CloudConn&) = delete;
  CloudConn& operator=(const CloudConn&) = delete;

  // Writes {"type":"req","method","params"} (params null when none).
  kelvanto::Status Call(std::string_view method, const base::Json* params);
  // Drops the connection without a close message; later calls do nothing.
  void Close();
  BoundedQueue<Event>& Events() { return events_; }
  // Sends "health" without awaiting the answer.
  kelvanto::Status QueryStatus() { return Call("health", nullptr); }

 private:
  friend Result<std::unique_ptr<CloudConn>> DialGateway(const Context&, const cloud::GatewayToken&);
  explicit CloudConn(std::unique_ptr<net::WsClient> ws);
  CloudConn(std::unique_ptr<net::WsClient> ws, std::pair<Context, std::function<void()>> cancel);
  void ReadLoop();

  std::unique_ptr<net::WsClient> ws_;
  Context ctx_;
  std::function<void()> cancel_;
  BoundedQueue<Event> events_{kQueueSize};
  std::mutex write_mu_;  // one write at a time; also guards the close
  bool closed_ = false;
  std::jthread reader_;
};

// Dials the ticket's address through the environment's proxy with a 45 s handshake;
// "dial gateway <address without its secrets>: cause" on failure.
Result<std::unique_ptr<CloudConn>> DialGateway(const Context& ctx, const cloud::GatewayToken& ticket);

}  // namespace kelvanto::gateway
