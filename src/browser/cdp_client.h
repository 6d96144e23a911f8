#pragma once
// A DevTools protocol connection to one browser: commands with replies, and events routed to
// listeners by target session (targets are attached in flattened mode, so every tab speaks
// over this one WebSocket with its own "sessionId").
//
//   auto cdp = KV_TRY(browser::CdpClient::Connect(ctx, "ws://127.0.0.1:9222/devtools/browser/…"));
//   Json r = KV_TRY(cdp->Call(ctx, "Target.createTarget", {{"url", "about:blank"}}));
//   auto sub = cdp->Subscribe(session, [](const browser::CdpEvent& e) { … });
//
// Threads: Call, Subscribe, Unsubscribe and Close may be called from any thread at once.
// Listeners run on the client's reader thread, one event at a time and in the order the
// browser sent them; a listener must not block and must not call Call (it would wait for a
// reply that only this thread can deliver).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kelvanto::browser {

using base::Json;

struct CdpEvent {
  std::string session_id;
  std::string method;
  Json params;
};

class CdpClient {
 public:
  using Listener = std::function<void(const CdpEvent&)>;

  // Connects to a browser's DevTools WebSocket address.
  static Result<std::shared_ptr<CdpClient>> Connect(const Context& ctx, std::string_view ws_url);
  ~CdpClient();
  CdpClient(const CdpClient&) = delete;
  CdpClient& operator=(const CdpClient&) = delete;

  // Sends one command (on the browser's session when `session_id` is empty) and waits for
  // its reply: the result object, or the browser's error as "<message> (<code>)", the
  // context's error, or the end of the connection.
  Result<Json> Call(const Context& ctx, std::string_view method, const Json& params = Json::object(),
                    std::string_view session_id = {});

  // Events of one session ("" for browser-level events). Returns a handle for Unsubscribe.
  uint64_t Subscribe(std::string session_id, Listener fn);
  void Unsubscribe(uint64_t handle);

  // Ends the connection: waiting calls fail, the reader thread ends. Idempotent.
  void Close();
  bool Closed() const;

  struct Impl;

 private:
  explicit CdpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvanto::browser
