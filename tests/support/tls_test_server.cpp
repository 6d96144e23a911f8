/*
 * Runs a small TLS listener on a loopback port for the life of the object. The constructor makes a
 * key and certificate, loads them into an SSL context, binds a socket and starts a thread last,
 * which handles connections one at a time until the destructor sets the stop flag. A failed setup
 * step returns early with ready_ still false and no thread running, and the destructor releases
 * whatever exists by then.
 */
#include "tests/support/tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <openssl/ssl.h>

namespace kelvanto::testing {

namespace fs = std::filesystem;

TlsTestServer::TlsTestServer() {
  std::string t = (fs::temp_directory_path() / "kv-tls-XXXXXX").string();
  if (::mkdtemp(t.data()) == nullptr) return;
  dir_ = t;
  const std::string cert = (dir_ / "cert.pem").string();
  const std::string key = (dir_ / "key.pem").string();
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=kelvanto-test "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return;

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // Stored before the checks, so the destructor frees the context even when loading fails.
  ctx_ = ctx;
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the system picks a free one; getsockname then writes it back into
  // addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 8) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  ready_ = true;
  thread_ = std::thread([this] { Serve(); });
}

TlsTestServer::~TlsTestServer() {
  stopping_ = true;
  // Serve uses the socket and the context, so the thread must end before either is released.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string TlsTestServer::BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TlsTestServer::Serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Waits at most 50 ms, so an idle server soon sees stopping_; timeouts and errors both go back
    // to that check.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Short waits, so a client that never speaks cannot hold the server past its stop.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    // Counted before SSL_accept, so handshakes the client refuses are included.
    ++handshakes_;
    if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);  // a client that trusted it: nothing to serve
    // SSL_set_fd does not hand over the descriptor, so freeing ssl leaves fd open and it is closed
    // separately.
    SSL_free(ssl);
    ::close(fd);
  }
}

}  // namespace kelvanto::testing
