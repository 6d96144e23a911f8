// The WebSocket client against a loopback server, a listener that never answers and a small
// CONNECT proxy.
#include "net/ws_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/loopback_server.h"
#include "net/test_sockets.h"

namespace kelvanto::net {
namespace {

using namespace std::chrono_literals;

// The server's side ending a connection: the first end only.
struct Ended {
  std::promise<void> promise;
  std::atomic<bool> fired{false};
  void Fire() {
    if (!fired.exchange(true)) promise.set_value();
  }
};

// Echoes messages as they came; "close:N" closes with code N; "big:N" answers N bytes.
class Scripted final : public WsHandler {
 public:
  Scripted(std::weak_ptr<WsChannel> ch, Ended* closed) : ch_(std::move(ch)), closed_(closed) {}
  void OnMessage(std::string data, bool text) override {
    auto ch = ch_.lock();
    if (!ch) return;
    if (text && data.starts_with("close:")) return ch->Close(std::stoi(data.substr(6)));
    if (text && data.starts_with("big:")) return ch->Send(std::string(std::stoul(data.substr(4)), 'b'), false);
    ch->Send(std::move(data), text);
  }
  void OnClose() override {
    closed_->Fire();
  }

 private:
  std::weak_ptr<WsChannel> ch_;
  Ended* closed_;
};

class WsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = LoopbackServer::Listen({});
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    server_->Serve({.ws_path = "/ws", .ws = [this](const HttpRequest&, std::shared_ptr<WsChannel> ch) {
                      return std::make_shared<Scripted>(ch, &server_closed_);
                    }});
  }
  std::string Url() const { return fmt::format("ws://127.0.0.1:{}/ws", server_->port()); }

  Ended server_closed_;
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(WsClientTest, TextAndBinaryMessagesGoBothWays) {
  const Context ctx = Context::Background();
  auto ws = WsClient::Connect(ctx, Url());
  ASSERT_TRUE(ws) << ws.error().text();
  const std::string binary("\x00\xff\x01 bytes", 9);
  ASSERT_TRUE((*ws)->Send(ctx, "héllo"));
  ASSERT_TRUE((*ws)->Send(ctx, binary, false));
  ASSERT_TRUE((*ws)->Send(ctx, ""));
  auto a = (*ws)->Read(ctx);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->data, "héllo");
  EXPECT_TRUE(a->text);
  auto b = (*ws)->Read(ctx);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->data, binary);
  EXPECT_FALSE(b->text);
  auto c = (*ws)->Read(ctx);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->data, "");
}

TEST_F(WsClientTest, AMessageOverTheCapEndsTheConnection) {
  const Context ctx = Context::Background();
  auto ws = WsClient::Connect(ctx, Url(), {.max_message_bytes = 1000});
  ASSERT_TRUE(ws) << ws.error().text();
  ASSERT_TRUE((*ws)->Send(ctx, "big:1000"));
  auto fits = (*ws)->Read(ctx);
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->data.size(), 1000u);
  ASSERT_TRUE((*ws)->Send(ctx, "big:1001"));
  auto over = (*ws)->Read(ctx);
  ASSERT_FALSE(over);
  EXPECT_TRUE(is(over.error(), ErrorKind::kTooLarge)) << over.error().text();
  EXPECT_EQ(server_closed_.promise.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_FALSE((*ws)->Send(ctx, "after"));
}

TEST_F(WsClientTest, CloseWithACodeFromEitherSide) {
  const Context ctx = Context::Background();
  auto ours = WsClient::Connect(ctx, Url());
  ASSERT_TRUE(ours) << ours.error().text();
  ASSERT_TRUE((*ours)->Close(ctx, 4000, "done"));
  EXPECT_EQ(server_closed_.promise.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ((*ours)->CloseCode(), 4000) << "the server answers with the client's code";
  EXPECT_FALSE((*ours)->Read(ctx));
  EXPECT_FALSE((*ours)->Close(ctx, 1000));

  auto theirs = WsClient::Connect(ctx, Url());
  ASSERT_TRUE(theirs) << theirs.error().text();
  ASSERT_TRUE((*theirs)->Send(ctx, "close:4321"));
  auto end = (*theirs)->Read(ctx);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(), "websocket closed: 4321");
  EXPECT_EQ((*theirs)->CloseCode(), 4321);
}

TEST_F(WsClientTest, AReadCutShortByItsContextLosesNothing) {
  auto ws = WsClient::Connect(Context::Background(), Url());
  ASSERT_TRUE(ws) << ws.error().text();
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([&cancel] { cancel(); });
  auto cut = (*ws)->Read(ctx);  // nothing was sent: only the cancel ends it
  canceller.join();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(is(cut.error(), ErrorKind::kCanceled)) << cut.error().text();
  ASSERT_TRUE((*ws)->Send(Context::Background(), "still here"));
  auto next = (*ws)->Read(Context::Background());
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->data, "still here");
}

TEST(WsClientHandshake, AServerThatNeverAnswersTimesOutOrIsCancelled) {
  testing::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::string url = fmt::format("ws://127.0.0.1:{}/", silent.port());
  auto timed_out = WsClient::Connect(Context::Background(), url, {.handshake_timeout = 50ms});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(), "websocket handshake timed out");

  // Cancelled once the connection sits in the listener's backlog (the upgrade is then sent
  // and never answered).
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([&, cancel = cancel] {
    int fd = ::accept(silent.fd(), nullptr, nullptr);
    cancel();
    if (fd >= 0) ::close(fd);
  });
  auto cancelled = WsClient::Connect(ctx, url, {.handshake_timeout = 10min});
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(is(cancelled.error(), ErrorKind::kCanceled)) << cancelled.error().text();
}

TEST(WsClientHandshake, RefusedUpgradesAndBadURLsFail) {
  auto server = LoopbackServer::Listen({.token = "secret"});
  ASSERT_TRUE(server);
  (*server)->Serve({.ws_path = "/ws", .ws = [](const HttpRequest&, std::shared_ptr<WsChannel>) {
                      return std::shared_ptr<WsHandler>();
                    }});
  auto wrong = WsClient::Connect(Context::Background(), fmt::format("ws://127.0.0.1:{}/ws?token=x", (*server)->port()));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().text().starts_with("websocket handshake: ")) << wrong.error().text();
  auto bad = WsClient::Connect(Context::Background(), "http://127.0.0.1/ws");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(is(bad.error(), ErrorKind::kInvalid));
}

// A CONNECT proxy for one tunnel: records the request line, then relays bytes both ways.
class OneTunnelProxy {
 public:
  OneTunnelProxy() {
    thread_ = std::thread([this] { Run(); });
  }
  ~OneTunnelProxy() { thread_.join(); }
  uint16_t port() const { return listener_.port(); }
  std::string head() { return head_.get_future().get(); }

 private:
  void Run() {
    base::UniqueFd client(::accept(listener_.fd(), nullptr, nullptr));
    std::string head = testing::ReadUntil(client.get(), "\r\n\r\n");
    // "CONNECT 127.0.0.1:PORT HTTP/1.1"
    const size_t colon = head.find(':'), space = head.find(' ', colon);
    base::UniqueFd upstream = testing::Connect(static_cast<uint16_t>(std::stoi(head.substr(colon + 1, space - colon - 1))));
    head_.set_value(head);
    if (!upstream || !testing::SendAll(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    pollfd fds[2] = {{client.get(), POLLIN, 0}, {upstream.get(), POLLIN, 0}};
    char buf[16384];
    while (::poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof(buf), 0);
        if (n <= 0 || !testing::SendAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) return;
      }
    }
  }

  testing::SilentListener listener_;
  std::promise<std::string> head_;
  std::thread thread_;
};

TEST_F(WsClientTest, AProxyTunnelCarriesTheConnection) {
  std::optional<Result<std::unique_ptr<WsClient>>> ws;
  {
    OneTunnelProxy proxy;
    ws = WsClient::Connect(Context::Background(), Url(),
                           {.proxy = fmt::format("http://user:pw@127.0.0.1:{}", proxy.port())});
    ASSERT_TRUE(*ws) << (*ws).error().text();
    const std::string head = proxy.head();
    EXPECT_TRUE(head.starts_with(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n", server_->port()))) << head;
    EXPECT_NE(head.find("Proxy-Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos) << head;
    ASSERT_TRUE((**ws)->Send(Context::Background(), "through"));
    auto echoed = (**ws)->Read(Context::Background());
    ASSERT_TRUE(echoed) << echoed.error().text();
    EXPECT_EQ(echoed->data, "through");
    ASSERT_TRUE((**ws)->Close(Context::Background(), 1000));  // ends the tunnel, so the proxy ends
  }
}

// The proxy comes from the environment and may carry its password: an address the client
// cannot use is named without its credentials.
TEST_F(WsClientTest, AnUnusableProxyIsNamedWithoutItsCredentials) {
  for (const std::string proxy : {"socks5://user:pw-secret-9@127.0.0.1:1080", "https://user:pw-secret-9@127.0.0.1:1"}) {
    auto ws = WsClient::Connect(Context::Background(), Url(), {.proxy = proxy});
    ASSERT_FALSE(ws) << proxy;
    EXPECT_NE(ws.error().text().find("unsupported proxy"), std::string::npos) << ws.error().text();
    EXPECT_EQ(ws.error().text().find("pw-secret-9"), std::string::npos) << ws.error().text();
  }
}

}  // namespace
}  // namespace kelvanto::net
