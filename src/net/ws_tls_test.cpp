// The WebSocket client over TLS against a small Beast wss server with a certificate made for
// the test: the peer's certificate and name are checked, and only a trusted one is talked to.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/ws_client.h"

namespace kelvanto::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// A self-signed certificate and its key in a fresh folder, made by the openssl program.
class TestCertificate {
 public:
  explicit TestCertificate(const std::string& subject_alt_names) {
    std::string t = (fs::temp_directory_path() / "kv-wss-XXXXXX").string();
    if (::mkdtemp(t.data())) dir_ = t;
    const std::string cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=kelvanto-test -addext 'subjectAltName={}' -keyout '{}' -out '{}' >/dev/null 2>&1",
        subject_alt_names, key().string(), cert().string());
    made_ = !dir_.empty() && std::system(cmd.c_str()) == 0 && fs::exists(cert());
  }
  ~TestCertificate() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool made() const { return made_; }
  fs::path cert() const { return dir_ / "cert.pem"; }
  fs::path key() const { return dir_ / "key.pem"; }

 private:
  fs::path dir_;
  bool made_ = false;
};

// Serves one wss connection on 127.0.0.1: echoes messages until the client closes. `result`
// says how the connection ended ("closed" after a close handshake, else the failure).
class OneTlsEchoServer {
 public:
  explicit OneTlsEchoServer(const TestCertificate& cert) : tls_(asio::ssl::context::tls_server) {
    tls_.use_certificate_chain_file(cert.cert().string());
    tls_.use_private_key_file(cert.key().string(), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { result_.set_value(Run()); });
  }
  ~OneTlsEchoServer() { thread_.join(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string result() { return result_.get_future().get(); }

 private:
  std::string Run() {
    try {
      tcp::socket socket(io_);
      acceptor_.accept(socket);
      beast::websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), tls_);
      ws.next_layer().handshake(asio::ssl::stream_base::server);
      ws.accept();
      for (;;) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws.read(buffer, ec);
        if (ec == beast::websocket::error::closed) return "closed";
        if (ec) return ec.message();
        ws.text(ws.got_text());
        ws.write(buffer.data());
      }
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_{io_};
  std::promise<std::string> result_;
  std::thread thread_;
};

TEST(WsClientTls, TalksOnlyToATrustedPeerUnderItsOwnName) {
  TestCertificate local("DNS:localhost,IP:127.0.0.1");
  ASSERT_TRUE(local.made()) << "the openssl program is needed to make the test certificate";
  const Context ctx = Context::Background();

  {  // Trusted through the CA file, by name and by address.
    for (const char* host : {"localhost", "127.0.0.1"}) {
      OneTlsEchoServer server(local);
      auto ws = WsClient::Connect(ctx, fmt::format("wss://{}:{}/", host, server.port()),
                                  {.ca_file = local.cert().string()});
      ASSERT_TRUE(ws) << host << ": " << ws.error().text();
      ASSERT_TRUE((*ws)->Send(ctx, "über tls"));
      auto echoed = (*ws)->Read(ctx);
      ASSERT_TRUE(echoed) << echoed.error().text();
      EXPECT_EQ(echoed->data, "über tls");
      EXPECT_TRUE(echoed->text);
      ASSERT_TRUE((*ws)->Close(ctx, 1000));
      EXPECT_EQ(server.result(), "closed");
    }
  }
  {  // Without the CA file the system's trust store does not know the certificate.
    OneTlsEchoServer server(local);
    auto ws = WsClient::Connect(ctx, fmt::format("wss://127.0.0.1:{}/", server.port()));
    ASSERT_FALSE(ws);
    EXPECT_NE(server.result(), "closed");
  }
  {  // Trusted, but issued for another name: refused all the same.
    TestCertificate other("DNS:other.example");
    ASSERT_TRUE(other.made());
    OneTlsEchoServer server(other);
    auto ws = WsClient::Connect(ctx, fmt::format("wss://localhost:{}/", server.port()),
                                {.ca_file = other.cert().string()});
    ASSERT_FALSE(ws);
    EXPECT_NE(server.result(), "closed");
  }
}

}  // namespace
}  // namespace kelvanto::net
