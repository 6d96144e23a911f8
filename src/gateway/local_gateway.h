#pragma once
// The local gateway: a WebSocket server on the loopback interface. Clients connect to "/ws",
// introduce themselves with a "connect" frame and send "req" frames, each answered with a
// "res" frame; "/health" reports that it is alive. Client connections are announced through
// the event queue, which the gateway manager drains.
//
//   gateway::Gateway gw({.Port = 18789, .BindAddr = "127.0.0.1", .AuthMode = "password", .AuthToken = t});
//   KV_TRY(gw.Start());          // bound and serving when it returns
//   while (auto ev = gw.Events().Pop(stop)) ...
//   gw.Stop();                   // every client closed, then the event queue
//
// It acts for the user, so it is guarded like every loopback server (net/access_policy.h):
// a Host other than 127.0.0.1, localhost or [::1] with its port is refused on every path, a
// WebSocket upgrade with a foreign Origin is refused, and in mode "password" an upgrade needs
// the "token" query parameter (compared in constant time; with no token configured nobody
// is admitted). "/health" needs no token.
//
// Threads: each client's frames are handled on the server's I/O threads, one at a time and
// in arrival order; replies go through the client's send queue of 256 frames. Start and Stop
// are called by one owner; Status, Events and BroadcastEvent from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_box.h"
#include "base/json_fwd.h"
#include "gateway/queue.h"

namespace kelvanto::gateway {

inline constexpr std::string_view kGatewayVersion = "v2026.3.11";
inline constexpr size_t kQueueSize = 256;
inline constexpr size_t kMaxMessageBytes = 1u << 20;
inline constexpr std::chrono::seconds kWriteTimeout{10};

struct GatewayConfig {
  int Port = 0;          // "port"; 0: a free port (tests)
  std::string BindAddr{};  // "bind": "loopback" or 127.0.0.1 (the only interface served)
  std::string AuthMode = "password";  // "password" or "none"
  std::string AuthToken{};
  // Keep-alive: a ping every interval; a client silent to pings past the deadline is dropped.
  std::chrono::milliseconds PingInterval{54'000};
  std::chrono::milliseconds PongDeadline{60'000};
  // Tests: told after a client left the table.
  std::function<void(std::string_view client_id)> OnClientClosed{};
};

struct Event {
  std::string Type{};       // "type"
  base::JsonBox Payload{};  // "payload"
};

struct GatewayStatus {
  int Port = 0;
  int64_t ConnectedPeers = 0;
  std::string Uptime{};
  std::string Version{};
};
base::Json StatusToJson(const GatewayStatus& s);

class Gateway {
 public:
  explicit Gateway(GatewayConfig config);  // the uptime counts from here
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Listens and serves; "listen ADDR: cause" when the port cannot be had. Once only.
  kelvanto::Status Start();
  // Closes every client, then the event queue (no read pump runs any more), and the server.
  kelvanto::Status Stop();
  GatewayStatus Status() const;
  // Whether it listens now: started successfully and not stopped.
  bool Serving() const;
  BoundedQueue<Event>& Events();
  // An "event" frame to every connected client.
  void BroadcastEvent(std::string_view event, const base::Json& payload);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The answer of one request frame, without a connection: what a client gets back (nullopt:
// no reply). Exposed for the frame fuzzer; `connected` is the client's state, changed by
// "connect".
struct ClientView {
  std::string ID{};
  std::string DeviceID{};
  std::string Role{};
  bool Connected = false;
};
struct FrameOutcome {
  std::optional<std::string> reply{};       // the encoded "res" frame
  std::optional<Event> event{};             // a presence event for the queue
};
FrameOutcome HandleFrame(ClientView& client, std::string_view message, const std::function<GatewayStatus()>& status);

}  // namespace kelvanto::gateway
