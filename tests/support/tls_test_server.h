#pragma once
// A TLS listener on 127.0.0.1 with a self-signed certificate made for the test (by the
// openssl program), for tests of what a client says of a server it must not trust. It takes
// connections and offers the handshake; a client that checks certificates refuses it, so no
// request ever reaches it. The destructor stops it.
//
//   TlsTestServer tls;
//   ASSERT_TRUE(tls.ready());
//   client.Do(ctx, NewRequest("POST", tls.BaseURL() + "/v1/messages"));  // certificate problem
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace kelvanto::testing {

class TlsTestServer {
 public:
  TlsTestServer();
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  // The certificate was made and the listener is up.
  bool ready() const { return ready_; }
  // "https://127.0.0.1:<port>"
  std::string BaseURL() const;
  // Handshakes begun so far.
  int handshakes() const { return handshakes_.load(); }

 private:
  void Serve();

  std::filesystem::path dir_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  bool ready_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

}  // namespace kelvanto::testing
