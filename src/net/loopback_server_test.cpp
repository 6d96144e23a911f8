// The loopback server's own rules, seen from the wire: who it refuses, how it holds up under
// many idle connections, and how it stops.
#include "net/loopback_server.h"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/test_sockets.h"
#include "net/ws_client.h"

namespace kelvanto::net {
namespace {

using namespace std::chrono_literals;
using testing::Connect;
using testing::Exchange;
using testing::ReadToEnd;
using testing::ReadUntil;
using testing::SendAll;

// Upper limit for waits that a correct server ends much sooner; it turns a lost signal into a
// failed expectation instead of a test run that blocks.
constexpr auto kHangGuard = 20s;

HttpReply Text(std::string body) {
  HttpReply r;
  r.Set("Content-Type", "text/plain");
  r.body = std::move(body);
  return r;
}

// Sends every message back as it came.
class Echo final : public WsHandler {
 public:
  explicit Echo(std::weak_ptr<WsChannel> ch) : ch_(std::move(ch)) {}
  void OnMessage(std::string data, bool text) override {
    // The lock fails once the channel is gone, and the message is then dropped, since nobody is
    // left to echo it to.
    if (auto ch = ch_.lock()) ch->Send(std::move(data), text);
  }
  void OnClose() override {}

 private:
  std::weak_ptr<WsChannel> ch_;
};

// A one-way latch that holds a route inside its call until the test lets it go. It stays open once
// opened, so an Open that comes before Wait is not lost.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    // False means the guard ran out. The limit also matters when an assertion leaves the test
    // before Open: the route still returns, so the server's destructor can join its I/O thread.
    return cv_.wait_for(lock, kHangGuard, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A running server with counters of what got through to its routes. The counters are atomic
// because routes run on I/O threads while the test thread reads them.
struct Served {
  std::unique_ptr<LoopbackServer> server;
  std::atomic<int> routed{0};
  std::atomic<int> upgrades{0};
  std::string Host() const { return fmt::format("127.0.0.1:{}", server->port()); }
};

// Starts a server that answers with the request's target and echoes on "/ws". Returns null after
// recording the failure, so callers assert the result before using it.
std::unique_ptr<Served> Serve(ServerOptions options) {
  auto s = std::make_unique<Served>();
  auto server = LoopbackServer::Listen(std::move(options));
  EXPECT_TRUE(server) << server.error().text();
  if (!server) return nullptr;
  s->server = std::move(*server);
  // The routes keep this address. It stays valid when the unique_ptr is returned, because the
  // object itself does not move on the heap.
  Served* raw = s.get();
  s->server->Serve({.http = [raw](const HttpRequest& req) {
                      ++raw->routed;
                      return Text("hello " + req.target);
                    },
                    .ws_path = "/ws",
                    .ws = [raw](const HttpRequest&, std::shared_ptr<WsChannel> ch) {
                      ++raw->upgrades;
                      return std::make_shared<Echo>(ch);
                    }});
  return s;
}

TEST(LoopbackServerPolicy, AForeignHostAForeignOriginAndAWrongTokenAreRefused) {
  auto s = Serve({.token = "t0k3n"});
  ASSERT_TRUE(s);
  const uint16_t port = s->server->port();
  const std::string self = s->Host();
  // A complete set of upgrade headers, so a request that carries them can be refused only for its
  // Host, Origin or token. The last case leaves them out to reach the 400.
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string request;
    std::string status;
    std::string body;
  };
  // Each WebSocket case is right in everything but one point: the foreign Host and Origin cases
  // bring the correct token, and the token cases a correct Host. The port + 1 case shows that the
  // right address with the wrong port is still a foreign host.
  const Case cases[] = {
      {fmt::format("GET /page HTTP/1.1\r\nHost: rebound.example:{}\r\n\r\n", port), "403", "forbidden host\n"},
      {fmt::format("GET /page HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port + 1), "403", "forbidden host\n"},
      {"GET /page HTTP/1.1\r\n\r\n", "403", "forbidden host\n"},
      {fmt::format("GET /ws?token=t0k3n HTTP/1.1\r\nHost: rebound.example:{}\r\n{}\r\n", port, upgrade), "403",
       "forbidden host\n"},
      {fmt::format("GET /ws?token=t0k3n HTTP/1.1\r\nHost: {}\r\nOrigin: http://rebound.example:{}\r\n{}\r\n", self,
                   port, upgrade),
       "403", "forbidden origin\n"},
      {fmt::format("GET /ws?token=t0k3n HTTP/1.1\r\nHost: {}\r\nOrigin: null\r\n{}\r\n", self, upgrade), "403",
       "forbidden origin\n"},
      {fmt::format("GET /ws?token=wrong HTTP/1.1\r\nHost: {}\r\n{}\r\n", self, upgrade), "401",
       "missing or wrong token\n"},
      {fmt::format("GET /ws HTTP/1.1\r\nHost: {}\r\n{}\r\n", self, upgrade), "401", "missing or wrong token\n"},
      {fmt::format("GET /ws?token=t0k3n HTTP/1.1\r\nHost: {}\r\n\r\n", self), "400", "WebSocket upgrade expected\n"},
  };
  for (const Case& c : cases) {
    std::string answer = Exchange(port, c.request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << c.request << answer;
    // The blank line before the body pins the body exactly; a search for the text alone would also
    // accept extra output around it.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << c.request << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  }
  // A correct status is not enough: the counters prove that no refused request reached a route.
  EXPECT_EQ(s->routed, 0);
  EXPECT_EQ(s->upgrades, 0);

  // The server's own name passes, with either loopback name and with the page's own Origin.
  EXPECT_TRUE(Exchange(port, fmt::format("GET /page HTTP/1.1\r\nHost: LOCALHOST:{}\r\nConnection: close\r\n\r\n",
                                         port))
                  .ends_with("hello /page"));
  auto ws = WsClient::Connect(Context::Background(), fmt::format("ws://127.0.0.1:{}/ws?token=t0k3n", port),
                              {.headers = {{"Origin", fmt::format("http://localhost:{}", port)}}});
  ASSERT_TRUE(ws) << ws.error().text();
  // Exactly one, so the handler ran for the admitted upgrade and for none of the refused ones
  // before it.
  EXPECT_EQ(s->upgrades, 1);
}

// 300 is above the default max_connections of 256. With the last request there are 301
// connections, so at least 45 earlier ones have to give way for it to be answered.
TEST(LoopbackServerLimits, ThreeHundredIdleConnectionsDoNotStopANewRequest) {
  auto s = Serve({});
  ASSERT_TRUE(s);
  const uint16_t port = s->server->port();
  // Holds the client ends open for the whole test, so room can come only from the server ending
  // connections, not from clients leaving.
  std::vector<base::UniqueFd> idle;
  // Half never say a word; half made a request and keep their connection open.
  for (int i = 0; i < 300; ++i) {
    base::UniqueFd fd = Connect(port);
    ASSERT_TRUE(fd) << i;
    // Odd numbers make a request, 150 of the 300. They do not ask to close, so the answer is read
    // up to its known last text; waiting for the end of the stream would stall.
    if (i % 2 == 1) {
      ASSERT_TRUE(SendAll(fd.get(), fmt::format("GET /{} HTTP/1.1\r\nHost: {}\r\n\r\n", i, s->Host())));
      ASSERT_TRUE(ReadUntil(fd.get(), fmt::format("hello /{}", i)).ends_with(fmt::format("hello /{}", i)));
    }
    idle.push_back(std::move(fd));
  }
  std::string answer = Exchange(port, fmt::format("GET /new HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n",
                                                  s->Host()));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("hello /new")) << answer;
}

TEST(LoopbackServerLimits, AtTheLimitTheLongestIdleConnectionMakesRoomAndBusyOnesAreKept) {
  // The gate and the promise are declared before the server, so they are destroyed after it and
  // the route's references hold until the I/O threads have ended.
  Gate release;
  std::promise<void> entered;
  // Two threads, because "/slow" blocks one for most of the test and the other has to serve the
  // remaining requests.
  auto server = LoopbackServer::Listen({.threads = 2, .max_connections = 3});
  ASSERT_TRUE(server) << server.error().text();
  LoopbackServer& srv = **server;
  srv.Serve({.http = [&](const HttpRequest& req) {
    if (req.target == "/slow") {
      entered.set_value();
      EXPECT_TRUE(release.Wait());
    }
    return Text("done " + req.target);
  }});
  const uint16_t port = srv.port();
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);

  base::UniqueFd oldest = Connect(port);
  ASSERT_TRUE(SendAll(oldest.get(), "GET /a HTTP/1.1\r\n" + host + "\r\n"));
  // Reading the whole answer matters: only after it is this connection between requests, and its
  // idle time starts before that of the younger one.
  ASSERT_TRUE(ReadUntil(oldest.get(), "done /a").ends_with("done /a"));
  base::UniqueFd busy = Connect(port);
  ASSERT_TRUE(SendAll(busy.get(), "GET /slow HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
  // Waits until the route is really running. Without this the connection might still count as idle
  // when the limit is reached.
  ASSERT_EQ(entered.get_future().wait_for(kHangGuard), std::future_status::ready);
  base::UniqueFd younger = Connect(port);
  ASSERT_TRUE(SendAll(younger.get(), "GET /b HTTP/1.1\r\n" + host + "\r\n"));
  // Now all three places are taken: one idle longest, one busy, one idle for a shorter time.
  ASSERT_TRUE(ReadUntil(younger.get(), "done /b").ends_with("done /b"));

  // A fourth: the connection idle the longest ends, the new one is served.
  std::string answer = Exchange(port, "GET /c HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_TRUE(answer.ends_with("done /c")) << answer;
  bool closed = false;
  // Its only answer was read above, so nothing but the end of the stream may follow. The flag
  // tells a real close from the receive guard running out, which would also give "".
  EXPECT_EQ(ReadToEnd(oldest.get(), &closed), "");
  EXPECT_TRUE(closed);
  // The busy exchange is untouched and the younger idle connection still serves.
  release.Open();
  EXPECT_TRUE(ReadToEnd(busy.get(), &closed).ends_with("done /slow"));
  ASSERT_TRUE(SendAll(younger.get(), "GET /d HTTP/1.1\r\n" + host + "\r\n"));
  EXPECT_TRUE(ReadUntil(younger.get(), "done /d").ends_with("done /d"));
}

TEST(LoopbackServerLimits, FullOfBusyConnectionsANewOneIsClosedAtOnce) {
  Gate release;
  std::promise<void> entered;
  auto server = LoopbackServer::Listen({.threads = 2, .max_connections = 1});
  ASSERT_TRUE(server) << server.error().text();
  (*server)->Serve({.http = [&](const HttpRequest&) {
    // A promise can be set once, which fits here: the second connection is never served, so the
    // route runs a single time.
    entered.set_value();
    EXPECT_TRUE(release.Wait());
    return Text("done");
  }});
  const uint16_t port = (*server)->port();
  base::UniqueFd busy = Connect(port);
  ASSERT_TRUE(SendAll(busy.get(), fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port)));
  ASSERT_EQ(entered.get_future().wait_for(kHangGuard), std::future_status::ready);
  // The system may complete the connect before the server decides, so the refusal shows on the
  // read: no bytes, then a close.
  base::UniqueFd refused = Connect(port);
  bool closed = false;
  EXPECT_EQ(ReadToEnd(refused.get(), &closed), "");
  EXPECT_TRUE(closed);
  release.Open();
  EXPECT_TRUE(ReadUntil(busy.get(), "done").ends_with("done"));
}

TEST(LoopbackServerStop, StopReturnsWithAStuckClientAndClosesEveryConnection) {
  // 64 MiB, meant to be far more than the socket buffers on both sides take, so the write stays
  // unfinished while the client does not read.
  const size_t big = 64u << 20;
  auto server = LoopbackServer::Listen({});
  ASSERT_TRUE(server) << server.error().text();
  (*server)->Serve({.http = [&](const HttpRequest&) { return Text(std::string(big, 'x')); },
                    .ws_path = "/ws",
                    .ws = [](const HttpRequest&, std::shared_ptr<WsChannel> ch) { return std::make_shared<Echo>(ch); }});
  const uint16_t port = (*server)->port();
  base::UniqueFd stuck = Connect(port);
  ASSERT_TRUE(SendAll(stuck.get(), fmt::format("GET /big HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port)));
  // Take the head, then stop reading: the server's write cannot finish.
  EXPECT_TRUE(ReadUntil(stuck.get(), "\r\n\r\n").starts_with("HTTP/1.1 200"));
  base::UniqueFd idle = Connect(port);
  auto ws = WsClient::Connect(Context::Background(), fmt::format("ws://127.0.0.1:{}/ws", port));
  ASSERT_TRUE(ws) << ws.error().text();

  (*server)->Stop(50ms);  // returns although the stuck client never reads

  bool closed = false;
  std::string rest = ReadToEnd(stuck.get(), &closed);
  EXPECT_TRUE(closed);
  // What was already in the socket buffers may still arrive, but the answer must have been cut
  // off.
  EXPECT_LT(rest.size(), big);
  EXPECT_EQ(ReadToEnd(idle.get(), &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_FALSE((*ws)->Read(Context::Background()));
  EXPECT_FALSE(Connect(port)) << "the port still accepts connections";
}

TEST(LoopbackServerListen, AFixedPortInUseFailsAndAFreePortAvoidsThePreviousOne) {
  auto first = LoopbackServer::Listen({});
  ASSERT_TRUE(first) << first.error().text();
  auto clash = LoopbackServer::Listen({.port = (*first)->port()});
  EXPECT_FALSE(clash);
  for (int i = 0; i < 20; ++i) {
    const uint16_t previous = (*first)->port();
    // Frees the port before the next Listen, so the system could hand it out again and only
    // avoid_port rules it out. Twenty rounds give a chance repeat more opportunity to show.
    first->reset();
    auto next = LoopbackServer::Listen({.avoid_port = previous});
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_NE((*next)->port(), previous);
    first = std::move(next);
  }
}

}  // namespace
}  // namespace kelvanto::net
