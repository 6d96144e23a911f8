#pragma once
// The headless host: serves the embedded web UI and the binding table over HTTP and a
// WebSocket on 127.0.0.1, for using the UI from a browser and for end-to-end tests.
//
//   GET /?token=TOKEN          the UI's page (401 without the token), strict CSP
//   GET /assets/...            the page's static files; no token needed, they hold no data
//   GET /bridge?token=TOKEN    WebSocket upgrade: 401 without the token, 403 for an Origin
//                              other than the host's own
// Every request must name the host in its Host header (127.0.0.1:PORT or localhost:PORT),
// else 403. Calls run on a pool of worker threads, concurrently; replies go out when they
// are ready, in any order. The calls of one connection that store a session's messages (the
// streaming sends, saving and deleting messages) run one after the other, in the order their
// frames arrived. Events emitted on the hub go to every connected client.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rpc/bindings.h"
#include "rpc/events.h"
#include "base/error.h"

namespace kelvanto::bridge {

struct HostOptions {
  size_t workers = 16;                  // threads running calls
  size_t max_frame_bytes = 16u << 20;   // larger frames close the connection (code 1009)
  size_t max_queued_bytes = 64u << 20;  // a client that stops reading is dropped past this;
                                        // a longer reply fails its call instead
};

class HostServer {
 public:
  // Listens on 127.0.0.1:port (0: a free port) with a new random token. `bindings` and
  // `hub` must outlive the server.
  static Result<std::unique_ptr<HostServer>> Start(const rpc::Bindings& bindings,
                                                   rpc::EventHub& hub, uint16_t port,
                                                   HostOptions options = {});
  ~HostServer();
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;

  uint16_t port() const;
  std::string token() const;
  // http://127.0.0.1:PORT/?token=TOKEN
  std::string url() const;
  // Stops accepting, drops every client, waits for running calls to return. Idempotent.
  void Stop();

 private:
  struct Impl;
  explicit HostServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvanto::bridge
