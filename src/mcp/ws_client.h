#pragma once
// The MCP transport over one WebSocket connection: each request and notification is one text
// message; each message from the server (text or binary) is one JSON-RPC message.
//
// Messages from the server are capped (kMaxMessageBytes by default): a larger one is read
// past, not kept, and fails only the call it names; the connection goes on. The server's own
// requests are answered at once (see AnswerServerRequest).
//
// Every write has the request's limit (the reply's wait, or the configured limit), answers
// to the server included: a server that stops reading cannot hold a call. A write that
// cannot finish ends the connection (a message cut short cannot be taken back), which then
// counts as failed (Alive false, Failure says why).
//
// Threads: one background read loop per connection, and one sender of answers once the
// server asks something. CallTool may run on many threads at once (their messages queue on
// the connection, each within its own limit); Alive and Close from any thread.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "jsonrpc/pending.h"
#include "mcp/transport.h"
#include "net/ws_client.h"

namespace kelvanto::mcp {

struct WsOptions {
  std::chrono::milliseconds handshake_timeout{15'000};
  std::chrono::milliseconds reply_wait{60'000};
  // How long Close waits for the server to answer its close message.
  std::chrono::milliseconds close_wait{5'000};
  size_t max_message_bytes = kMaxMessageBytes;
};

class WSClient final : public Transport {
 public:
  // Dials the server (no proxy) and starts the read loop; "ws dial: <cause>" on failure.
  static Result<std::unique_ptr<WSClient>> Connect(const std::string& url,
                                                   const std::map<std::string, std::string>& headers,
                                                   WsOptions options = {});
  ~WSClient() override;

  bool Alive() const override;
  std::string Failure() const override;
  Result<Json> CallTool(const Context& ctx, std::string_view name, const Json& arguments) override;
  Status Close() override;
  Status Initialize(const Context& ctx) override;
  Result<std::vector<ToolSchema>> ListTools(const Context& ctx) override;

 private:
  WSClient(std::unique_ptr<net::WsClient> conn, WsOptions options, std::vector<std::string> secrets);
  Result<Json> SendRequest(const Context& ctx, std::string_view method, const Json* params);
  // Sends one message unless `ctx` ends or `until` passes first.
  Status Write(const Context& ctx, std::string_view text, Context::TimePoint until);
  void ReadLoop();

  std::unique_ptr<net::WsClient> conn_;
  WsOptions options_;
  base::SecretMask secrets_;  // what error texts quoting the server must not show
  jsonrpc::IdSource ids_;
  jsonrpc::PendingCalls pending_;  // shut when the read loop ends
  Answerer answers_;               // to the server's own requests
  std::atomic<bool> alive_{true};
  std::atomic<bool> closing_{false};  // Close has begun: what fails now is no failure to report
  mutable std::mutex failure_mu_;
  std::string write_failure_;  // why a write ended the connection
  std::multiset<Context::TimePoint> writing_until_;  // the limits of the writes in flight
  std::string read_failure_;   // why reading ended by itself
  Context read_ctx_;
  std::function<void()> cancel_read_;
  std::mutex close_mu_;
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace kelvanto::mcp
