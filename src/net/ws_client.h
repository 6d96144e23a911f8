#pragma once
// A WebSocket client (ws:// and wss://) with blocking calls that honour a Context. Plain
// interface: Beast, Asio and OpenSSL stay in ws_client.cpp.
//
//   net::WsClientOptions opts;
//   opts.proxy = net::ProxyFromEnv(*base::CurrentEnv(), url);  // "" dials directly
//   auto ws = KV_TRY(net::WsClient::Connect(ctx, url, opts));
//   KV_TRY(ws->Send(ctx, R"({"op":"hello"})"));
//   net::WsMessage m = KV_TRY(ws->Read(ctx));
//   KV_TRY(ws->Close(ctx, 1000));
//
// Messages are read ahead on the client's own I/O thread into a small queue, so a Read cut
// short by its context loses nothing. A Send cut short by its context ends the connection: a
// message half sent cannot be taken back. Larger messages than `max_message_bytes` end the
// connection (close code 1009) and Read reports kTooLarge, unless `skip_oversized`: then
// Read hands over the message's first `max_message_bytes` bytes marked `cut`, the rest is
// read and dropped, and the connection goes on.
//
// Threads: one Read at a time; Sends may come from several threads at once (each message
// goes out whole, in the order of the calls); Read, Send, Close and CloseCode may be called
// from different threads at once. The destructor drops the connection without a close
// handshake and waits for the I/O thread.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "net/http_types.h"

namespace kelvanto::net {

struct WsClientOptions {
  // Name lookup, TCP connect, proxy tunnel, TLS and the upgrade together.
  std::chrono::milliseconds handshake_timeout{15'000};
  size_t max_message_bytes = 16u << 20;
  bool skip_oversized = false;  // pass a larger message over instead of ending the connection
  HeaderList headers{};  // sent with the upgrade request (Authorization, Origin, ...)
  std::string proxy{};   // "http://[user:password@]host:port": tunnel through CONNECT; "" none
  std::string ca_file{};  // wss: trust this PEM file's certificates instead of the system's
};

struct WsMessage {
  std::string data;
  bool text = true;
  bool cut = false;  // (skip_oversized) only the first max_message_bytes bytes of a larger one
};

class WsClient {
 public:
  static Result<std::unique_ptr<WsClient>> Connect(const Context& ctx, std::string_view url,
                                                   WsClientOptions options = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  Status Send(const Context& ctx, std::string_view data, bool text = true);
  // The next message; once the connection has ended, the reason ("websocket closed: 1000"
  // when the peer closed it).
  Result<WsMessage> Read(const Context& ctx);
  // Sends a close frame with the code and waits for the peer's answer.
  Status Close(const Context& ctx, int code, std::string_view reason = "");
  // The code of the peer's close frame, once one came.
  std::optional<int> CloseCode() const;

  struct Impl;

 private:
  explicit WsClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The proxy the environment names for a ws:// or wss:// URL, as "http://host:port" (with the
// user part when given), or "" to dial directly: https_proxy / HTTPS_PROXY for wss, http_proxy
// / HTTP_PROXY for ws (lower case first), all_proxy / ALL_PROXY for both; never for loopback
// hosts or hosts no_proxy / NO_PROXY names ("*", a host, or a domain with or without its
// leading dot).
std::string ProxyFromEnv(const base::EnvSnapshot& env, std::string_view url);

// The parts of a ws://, wss:// or http:// URL; nullopt when it is none of those.
struct Endpoint {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  std::string port;
  std::string target;    // "/path?query", "/" when empty
  std::string userinfo;  // percent-decoded "user:password", "" when none
};
std::optional<Endpoint> ParseEndpoint(std::string_view url);

}  // namespace kelvanto::net
