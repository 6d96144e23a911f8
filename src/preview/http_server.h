#pragma once
// The preview's HTTP/1.1 server on 127.0.0.1: a small pool of threads runs every connection
// and calls the handler for each request. A request whose Host header does not name the
// server (127.0.0.1:PORT or localhost:PORT) is refused with 403 before the handler sees it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "preview/http_types.h"

namespace kelvanto::preview {

struct ServerOptions {
  // Reading one request (and waiting for the next on a kept connection); writing one answer.
  std::chrono::milliseconds read_timeout{15'000};
  std::chrono::milliseconds write_timeout{30'000};
  size_t threads = 4;
  // A port this start must not take (the previous run's, so its addresses stop working).
  uint16_t avoid_port = 0;
};

// Runs on a server thread; must not stop the server.
using RequestHandler = std::function<HttpReply(const HttpRequest&)>;

class HttpServer {
 public:
  // Listens on 127.0.0.1 on a port the system picks ("listen tcp 127.0.0.1:0: <reason>").
  static Result<std::unique_ptr<HttpServer>> Start(RequestHandler handler, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  // Stops accepting and closes idle connections at once; exchanges under way get up to
  // `limit` to finish, then every connection is dropped. Returns when the threads have ended.
  // Idempotent; must not be called from a handler.
  void Shutdown(std::chrono::milliseconds limit);

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvanto::preview
