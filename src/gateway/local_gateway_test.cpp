// The local gateway over real WebSockets on loopback: frames, limits, who is admitted, the
// keep-alive and the stop.
#include "gateway/local_gateway.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "net/test_sockets.h"
#include "net/ws_client.h"

namespace kelvanto::gateway {
namespace {

using namespace std::chrono_literals;
// Contains "&" and "=" on purpose: put into a URL unescaped, it would be cut to "s3cret" at the
// "&".
constexpr std::string_view kToken = "s3cret&x=1";

// Clients that left the gateway's table, for waits without sleeping.
struct Departures {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> ids;
  size_t count = 0;
  void Add(std::string_view id) {
    std::lock_guard lock(mu);
    ids.emplace(id);
    ++count;
    cv.notify_all();
  }
  // The predicate looks at the running count, so a client that left before the wait began is not
  // missed. The 20 seconds are a bound for failure; normally the wait ends as soon as the count is
  // reached.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return count >= n; });
  }
};

class LocalGatewayTest : public ::testing::Test {
 protected:
  // Port stays 0 unless a test sets it, so the system picks a free one and the real number is read
  // back from Status.
  void Start(GatewayConfig cfg = {}) {
    cfg.BindAddr = "127.0.0.1";
    // Fills in the token for password mode only when the test gave none, so a test can still bring
    // its own.
    if (cfg.AuthMode == "password" && cfg.AuthToken.empty()) cfg.AuthToken = std::string(kToken);
    cfg.OnClientClosed = [this](std::string_view id) { gone_.Add(id); };
    gw_ = std::make_unique<Gateway>(std::move(cfg));
    auto s = gw_->Start();
    ASSERT_TRUE(s) << s.error().text();
    port_ = gw_->Status().Port;
  }

  // Escapes only the standard token, by a fixed replacement; another token is inserted as given
  // and must already be fit for a URL.
  std::string URL(std::string_view token = kToken) const {
    return fmt::format("ws://127.0.0.1:{}/ws?token={}", port_, token == "s3cret&x=1" ? "s3cret%26x%3D1" : token);
  }

  // Returns null after recording the failure, so callers assert on the pointer before using it.
  std::unique_ptr<net::WsClient> Dial(net::WsClientOptions opts = {}) {
    auto ws = net::WsClient::Connect(Context::Background(), URL(), opts);
    EXPECT_TRUE(ws) << ws.error().text();
    return ws ? std::move(*ws) : nullptr;
  }

  // Takes the next message as the answer, so it suits frames that get exactly one reply. A failed
  // read comes back as a JSON string with the error text instead of an object.
  static base::Json Ask(net::WsClient& ws, std::string_view frame) {
    auto s = ws.Send(Context::Background(), frame);
    EXPECT_TRUE(s) << s.error().text();
    auto m = ws.Read(Context::Background().WithTimeout(20s));
    if (!m) return base::Json(m.error().text());
    return *base::ParseJson(m->data);
  }

  // Sent as raw HTTP so that a test can choose the Host header freely; the connection itself goes
  // to the same port whatever the header says.
  std::string Health(std::string_view host) const {
    return net::testing::Exchange(port_, fmt::format("GET /health HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host));
  }

  // Declared before gw_ and therefore destroyed after it: stopping the gateway can still run the
  // callback that writes here.
  Departures gone_;
  std::unique_ptr<Gateway> gw_;
  int port_ = 0;
};

TEST_F(LocalGatewayTest, ConnectHealthAndPresence) {
  Start();
  auto a = Dial();
  auto b = Dial();
  ASSERT_TRUE(a && b);
  base::Json res = Ask(*a, R"({"type":"connect","id":"c1","params":{"deviceId":"dev-a","role":"ui"}})");
  EXPECT_EQ(res["type"], "res");
  EXPECT_EQ(res["id"], "c1");
  EXPECT_EQ(res["ok"], true);
  EXPECT_EQ(res["payload"]["version"], "v2026.3.11");
  const std::string client_id = res["payload"]["clientId"];
  // The length of a UUID as text: 32 hex digits and 4 hyphens.
  EXPECT_EQ(client_id.size(), 36u);

  // The handler offers the reply before it pushes the event, so the reply can arrive first and the
  // event has to be waited for.
  auto ev = gw_->Events().PopFor(20s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "presence");
  EXPECT_EQ(base::DumpJson(ev->Payload), fmt::format(R"({{"clientId":"{}","deviceId":"dev-a","action":"connected"}})", client_id));

  base::Json health = Ask(*a, R"({"type":"req","id":"h","method":"health"})");
  EXPECT_EQ(health["ok"], true);
  EXPECT_EQ(health["payload"]["port"], port_);
  // The second client never sent "connect"; the upgrade alone puts it in the count.
  EXPECT_EQ(health["payload"]["connectedPeers"], 2);  // the asking client included
  EXPECT_EQ(health["payload"]["version"], "v2026.3.11");

  std::string http = Health(fmt::format("127.0.0.1:{}", port_));
  EXPECT_NE(http.find("HTTP/1.1 200"), std::string::npos) << http;
  EXPECT_NE(http.find("application/json"), std::string::npos);
  EXPECT_NE(http.find(R"({"status":"ok","uptime":")"), std::string::npos) << http;
  EXPECT_TRUE(http.ends_with("\"version\":\"v2026.3.11\"}\n")) << http;
}

TEST_F(LocalGatewayTest, UnansweredFramesLeaveTheConnectionOpen) {
  Start();
  auto ws = Dial();
  ASSERT_TRUE(ws);
  // Each silent frame is followed by a request: the next reply must be that request's.
  EXPECT_EQ(Ask(*ws, R"({"type":"req","id":"1","method":"health"})")["error"], "not connected: send connect frame first");
  ASSERT_TRUE(ws->Send(Context::Background(), R"({"type":"res","ok":"true"})"));  // invalid frame
  ASSERT_TRUE(ws->Send(Context::Background(), R"({"type":"mystery","id":"m"})"));  // unknown type
  // Had either silent frame been answered, that answer would be read here and the id would not be
  // "2".
  EXPECT_EQ(Ask(*ws, R"({"type":"connect","id":"2"})")["id"], "2");
  EXPECT_EQ(Ask(*ws, R"({"type":"req","id":"3","method":"x.y"})")["error"], "unknown method: x.y");
}

TEST_F(LocalGatewayTest, AnOversizedMessageDropsOnlyItsClient) {
  Start();
  auto big = Dial();
  auto other = Dial();
  ASSERT_TRUE(big && other);
  // The surviving client must connect now, or its "health" request below would be refused.
  ASSERT_TRUE(Ask(*other, R"({"type":"connect"})")["ok"] == true);
  (void)big->Send(Context::Background(), std::string(2u << 20, 'x'));
  // The message is 2097152 bytes, twice the limit of 1048576. Its send may fail or succeed
  // depending on when the server drops the connection, so the failed read is what counts.
  EXPECT_FALSE(big->Read(Context::Background().WithTimeout(20s)));
  // The count changes when the server's OnClose runs, which can be later than the client's failed
  // read; without this wait the next check would race.
  ASSERT_TRUE(gone_.WaitFor(1));
  base::Json health = Ask(*other, R"({"type":"req","id":"h","method":"health"})");
  EXPECT_EQ(health["payload"]["connectedPeers"], 1);
}

TEST_F(LocalGatewayTest, WrongOrMissingTokenIsRefusedWhileHealthAnswers) {
  Start();
  // No token, a prefix of the right one, and the right one unescaped, which arrives as "s3cret"
  // plus a separate parameter x.
  for (std::string url : {fmt::format("ws://127.0.0.1:{}/ws", port_), fmt::format("ws://127.0.0.1:{}/ws?token=s3cret", port_),
                          fmt::format("ws://127.0.0.1:{}/ws?token=s3cret&x=1", port_)}) {
    EXPECT_FALSE(net::WsClient::Connect(Context::Background(), url)) << url;
  }
  // Neither request carries a token. Both names are accepted in the Host header together with the
  // right port.
  EXPECT_NE(Health(fmt::format("localhost:{}", port_)).find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(Health(fmt::format("[::1]:{}", port_)).find("HTTP/1.1 200"), std::string::npos);
}

TEST_F(LocalGatewayTest, PasswordModeWithoutATokenAdmitsNobodyAndModeNoneAdmitsAll) {
  // Both gateways use port 0, so they get separate ports and can run side by side; their
  // destructors stop them.
  Gateway none({.Port = 0, .BindAddr = "loopback", .AuthMode = "none"});
  ASSERT_TRUE(none.Start());
  Gateway locked({.Port = 0, .BindAddr = "loopback", .AuthMode = "password"});
  ASSERT_TRUE(locked.Start());
  EXPECT_TRUE(net::WsClient::Connect(Context::Background(), fmt::format("ws://127.0.0.1:{}/ws", none.Status().Port)));
  // The empty "?token=" matters most: an empty configured token must not match an empty one from
  // the client.
  for (std::string q : {"", "?token=", "?token=x"}) {
    EXPECT_FALSE(net::WsClient::Connect(Context::Background(),
                                        fmt::format("ws://127.0.0.1:{}/ws{}", locked.Status().Port, q)))
        << q;
  }
}

TEST_F(LocalGatewayTest, ForeignOriginAndHostAreRefusedEvenWithTheToken) {
  Start();
  net::WsClientOptions evil_origin;
  evil_origin.headers = {{"Origin", "http://evil.example"}};
  EXPECT_FALSE(net::WsClient::Connect(Context::Background(), URL(), evil_origin));
  net::WsClientOptions own_origin;
  // The port is part of the origin, so it has to be the gateway's own.
  own_origin.headers = {{"Origin", fmt::format("http://127.0.0.1:{}", port_)}};
  EXPECT_TRUE(net::WsClient::Connect(Context::Background(), URL(), own_origin));

  // A DNS-rebinding page reaches 127.0.0.1 under its own name.
  const std::string upgrade = fmt::format(
      "GET /ws?token=s3cret%26x%3D1 HTTP/1.1\r\nHost: evil.example:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      port_);
  // The token in this upgrade is right, so the refusal comes from the Host header.
  EXPECT_NE(net::testing::Exchange(port_, upgrade).find("HTTP/1.1 403"), std::string::npos);
  EXPECT_NE(Health(fmt::format("evil.example:{}", port_)).find("HTTP/1.1 403"), std::string::npos);
  EXPECT_NE(Health("127.0.0.1:1").find("HTTP/1.1 403"), std::string::npos);  // right name, wrong port
}

TEST_F(LocalGatewayTest, AClientThatStopsAnsweringPingsIsDropped) {
  // Ten ping intervals fit into one deadline, so a client that answers has several chances while a
  // silent one is dropped quickly.
  Start({.PingInterval = 20ms, .PongDeadline = 200ms});
  auto lively = Dial();  // answers pings on its own I/O thread
  ASSERT_TRUE(lively);
  // A client that upgrades and then never reads: it answers no ping.
  base::UniqueFd fd = net::testing::Connect(static_cast<uint16_t>(port_));
  ASSERT_TRUE(net::testing::SendAll(
      fd.get(), fmt::format("GET /ws?token=s3cret%26x%3D1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n",
                            port_)));
  // Reads just the handshake answer, which proves the upgrade was accepted; from here on the
  // socket sends nothing.
  EXPECT_NE(net::testing::ReadUntil(fd.get(), "\r\n\r\n").find("101"), std::string::npos);
  // Exactly one departure is expected, and the checks below show that it was not the lively
  // client.
  ASSERT_TRUE(gone_.WaitFor(1));
  bool closed = false;
  (void)net::testing::ReadToEnd(fd.get(), &closed);
  EXPECT_TRUE(closed);
  // The other client lived through the same pings and still has its connection.
  EXPECT_EQ(Ask(*lively, R"({"type":"connect","id":"c"})")["ok"], true);
  EXPECT_EQ(Ask(*lively, R"({"type":"req","id":"h","method":"health"})")["payload"]["connectedPeers"], 1);
}

TEST_F(LocalGatewayTest, StopClosesEveryClientAndTheEventQueue) {
  Start();
  auto a = Dial();
  auto b = Dial();
  ASSERT_TRUE(a && b);
  // Puts one presence event into the queue, left unread until after the stop. The second client
  // sends nothing, so there is no other.
  ASSERT_TRUE(Ask(*a, R"({"type":"connect"})")["ok"] == true);
  ASSERT_TRUE(gw_->Stop());
  // Both reads must end with an error from the closed connection, whether or not the client had
  // introduced itself.
  EXPECT_FALSE(a->Read(Context::Background().WithTimeout(20s)));
  EXPECT_FALSE(b->Read(Context::Background().WithTimeout(20s)));
  // Status still works after the stop, since the state lives as long as the Gateway object.
  EXPECT_EQ(gw_->Status().ConnectedPeers, 0);
  EXPECT_EQ(Health(fmt::format("127.0.0.1:{}", port_)), "connect failed");  // nobody listens
  ASSERT_TRUE(gw_->Events().PopFor(20s));                            // the presence event stays readable
  EXPECT_FALSE(gw_->Events().PopFor(20s));                           // then the queue is closed
}

TEST_F(LocalGatewayTest, ATakenPortFailsStart) {
  Start();
  // No token is configured, yet that does not fail Start, so the error must come from the port
  // that the fixture's gateway holds.
  Gateway second({.Port = port_, .BindAddr = "127.0.0.1"});
  auto s = second.Start();
  ASSERT_FALSE(s);
  // Only the prefix is compared, as the cause after it comes from the layer below.
  EXPECT_TRUE(s.error().text().starts_with(fmt::format("listen 127.0.0.1:{}: ", port_))) << s.error().text();
}

}  // namespace
}  // namespace kelvanto::gateway
