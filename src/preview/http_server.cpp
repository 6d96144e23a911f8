// The preview's server is a loopback server without a WebSocket route; the rules of every
// answer live in the routes beside it.
#include "preview/http_server.h"

#include "net/loopback_server.h"

namespace kelvanto::preview {

struct HttpServer::Impl {
  std::unique_ptr<net::LoopbackServer> server;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Shutdown(std::chrono::milliseconds(0)); }

Result<std::unique_ptr<HttpServer>> HttpServer::Start(RequestHandler handler, ServerOptions options) {
  net::ServerOptions o;
  o.avoid_port = options.avoid_port;
  o.threads = options.threads;
  o.read_timeout = options.read_timeout;
  o.write_timeout = options.write_timeout;
  o.log_message = "preview daemon serve error";
  // A page on a DNS name rebound to 127.0.0.1 names itself in Host: only the tickets would
  // stand in its way otherwise.
  o.check_host = true;
  auto server = net::LoopbackServer::Listen(std::move(o));
  if (!server) return Wrap(server.error(), "listen tcp 127.0.0.1:0");
  (*server)->Serve({.http = std::move(handler)});
  auto impl = std::make_unique<Impl>();
  impl->server = std::move(*server);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

uint16_t HttpServer::port() const { return impl_->server->port(); }

void HttpServer::Shutdown(std::chrono::milliseconds limit) { impl_->server->Stop(limit); }

}  // namespace kelvanto::preview
