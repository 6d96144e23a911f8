// The gateway manager against real peers: the local gateway, a fake gateway on the loopback
// server (remote and cloud) and the fake cloud that issues the ticket.
#include "gateway/manager.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "net/loopback_server.h"
#include "net/ws_client.h"
#include "tests/support/fake_cloud_server.h"

namespace kelvanto::gateway {
namespace {

using namespace std::chrono_literals;

// A gateway peer: admits only the expected token, greets each client with a "res" frame and
// then an "event" frame, and records what it receives.
class FakeGateway {
 public:
  explicit FakeGateway(std::string token) {
    auto server = net::LoopbackServer::Listen({.token = std::move(token)});
    EXPECT_TRUE(server);
    server_ = std::move(*server);
    server_->Serve({.ws_path = "/gw", .ws = [this](const net::HttpRequest& req, std::shared_ptr<net::WsChannel> ch) {
                      {
                        std::lock_guard lock(mu_);
                        tokens_.push_back(net::ParseTarget(req.target).token);
                        channels_.push_back(ch);
                      }
                      ch->Send(R"({"type":"res","id":"1","ok":true,"payload":{"ignored":true}})");
                      ch->Send(R"({"type":"event","event":"x","payload":{"n":1}})");
                      return std::make_shared<Handler>(this);
                    }});
  }
  ~FakeGateway() { server_->Stop(0ms); }
  std::string URL() const { return fmt::format("ws://127.0.0.1:{}/gw", server_->port()); }

  // A message to every client so far.
  void Broadcast(const std::string& text) {
    std::lock_guard lock(mu_);
    for (auto& weak : channels_)
      if (auto ch = weak.lock()) ch->Send(text);
  }

  std::vector<std::string> Tokens() {
    std::lock_guard lock(mu_);
    return tokens_;
  }
  // Waits for the first message received.
  std::string NextMessage() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return !messages_.empty(); });
    return messages_.empty() ? "" : messages_.front();
  }

 private:
  struct Handler : net::WsHandler {
    explicit Handler(FakeGateway* g) : g(g) {}
    void OnMessage(std::string data, bool) override {
      std::lock_guard lock(g->mu_);
      g->messages_.push_back(std::move(data));
      g->cv_.notify_all();
    }
    void OnClose() override {}
    FakeGateway* g;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> tokens_;
  std::vector<std::string> messages_;
  std::vector<std::weak_ptr<net::WsChannel>> channels_;
  std::unique_ptr<net::LoopbackServer> server_;
};

int FreePort() {
  auto s = net::LoopbackServer::Listen({});
  return s ? (*s)->port() : 0;
}

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest()
      : gm_({.auth = [] { return std::pair<std::string, std::string>("none", ""); },
             .cloud_address = [this] { return cloud_.BaseURL(); },
             .fallback_port = FreePort()}) {
    cloud_.AddUser("ann@x.io", "pw", {{"id", "u-1"}, {"email", "ann@x.io"}});
  }

  cloud::Credential SignIn() {
    auto r = cloud::Login(Context::Background(), cloud_.BaseURL() + "/api/v1", "ann@x.io", "pw");
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->cred : cloud::Credential{};
  }

  testing::FakeCloudServer cloud_;
  GatewayManager gm_;
};

TEST(GatewayDialURLTest, TheTokenIsEscapedAsAQueryValue) {
  EXPECT_EQ(GatewayDialURL("wss://gw.example/ws", "t&x=1#f"), "wss://gw.example/ws?token=t%26x%3D1%23f");
  EXPECT_EQ(GatewayDialURL("ws://h/ws", "a+b c/~"), "ws://h/ws?token=a%2Bb%20c%2F~");
  EXPECT_EQ(GatewayDialURL("ws://h/ws", ""), "ws://h/ws?token=");
}

TEST_F(ManagerTest, LocalModeRunsOneGatewayAndTakesNoRequests) {
  EXPECT_EQ(gm_.Mode(), "local");
  EXPECT_EQ(base::DumpJson(gm_.Status()), R"({"mode":"local"})");
  ASSERT_TRUE(gm_.StartLocal(0));
  base::Json st = gm_.Status();
  EXPECT_EQ(st["mode"], "local");
  EXPECT_GT(st["port"].get<int>(), 0);
  EXPECT_EQ(st["peers"], 0);
  EXPECT_EQ(st["version"], "v2026.3.11");
  EXPECT_EQ(st["running"], true);
  EXPECT_TRUE(st.contains("uptime"));
  EXPECT_FALSE(st.contains("error"));
  const int port = st["port"];

  auto again = gm_.StartLocal(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "local gateway already running");
  EXPECT_EQ(gm_.Status()["port"], port);  // the first one still runs

  auto sent = gm_.Send("message.send", nullptr);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "local gateway not available");

  ASSERT_TRUE(gm_.StopLocal());
  EXPECT_EQ(base::DumpJson(gm_.Status()), R"({"mode":"local"})");
  ASSERT_TRUE(gm_.StopLocal());  // nothing held: nothing to do
}

// A port another program holds: the gateway exists but does not listen, and its status says
// so with the cause instead of an uptime.
TEST_F(ManagerTest, ATakenPortIsReportedAsNotRunning) {
  auto holder = net::LoopbackServer::Listen({});
  ASSERT_TRUE(holder);
  const int taken = (*holder)->port();
  ASSERT_TRUE(gm_.StartLocal(taken));  // the mode switch itself goes through
  base::Json st = gm_.Status();
  EXPECT_EQ(st["mode"], "local");
  EXPECT_EQ(st["running"], false);
  EXPECT_FALSE(st.contains("uptime"));
  ASSERT_TRUE(st.contains("error"));
  EXPECT_TRUE(st["error"].get<std::string>().starts_with(fmt::format("listen 127.0.0.1:{}", taken))) << st["error"];
  ASSERT_TRUE(gm_.StopLocal());

  // Once the port is free again a new start listens and the cause is gone.
  (*holder)->Stop(0ms);
  holder->reset();
  ASSERT_TRUE(gm_.StartLocal(taken));
  st = gm_.Status();
  EXPECT_EQ(st["running"], true);
  EXPECT_FALSE(st.contains("error"));
  ASSERT_TRUE(gm_.StopLocal());
}

// Whether the local gateway on this port admits a client with this token.
bool Admits(int port, const std::string& token) {
  return net::WsClient::Connect(Context::Background(), fmt::format("ws://127.0.0.1:{}/ws?token={}", port, token), {})
      .has_value();
}

TEST(GatewayManagerSettings, AChangedTokenOrPortReachesTheRunningLocalGateway) {
  std::mutex mu;
  std::string token = "old";
  GatewayManager gm({.auth = [&] {
                       std::lock_guard lock(mu);
                       return std::pair<std::string, std::string>("password", token);
                     },
                     .fallback_port = FreePort()});
  // Nothing runs: nothing starts.
  ASSERT_TRUE(gm.RestartLocalIfChanged(0));
  EXPECT_EQ(gm.LocalPort(), 0);

  ASSERT_TRUE(gm.StartLocal(0));
  int port = gm.LocalPort();
  ASSERT_TRUE(Admits(port, "old"));
  ASSERT_TRUE(gm.RestartLocalIfChanged(0));  // unchanged: the same gateway
  EXPECT_EQ(gm.LocalPort(), port);
  {
    std::lock_guard lock(mu);
    token = "new";
  }
  ASSERT_TRUE(gm.RestartLocalIfChanged(0));
  port = gm.LocalPort();
  EXPECT_TRUE(Admits(port, "new"));
  EXPECT_FALSE(Admits(port, "old"));
  // A changed port setting moves it.
  const int wanted = FreePort();
  ASSERT_TRUE(gm.RestartLocalIfChanged(wanted));
  EXPECT_EQ(gm.LocalPort(), wanted);
  EXPECT_TRUE(Admits(wanted, "new"));

  // The fallback after a disconnect keeps its fixed port and takes a new token.
  ASSERT_TRUE(gm.Disconnect(true));
  const int fixed = gm.LocalPort();
  ASSERT_NE(fixed, wanted);
  {
    std::lock_guard lock(mu);
    token = "newer";
  }
  ASSERT_TRUE(gm.RestartLocalIfChanged(wanted));
  EXPECT_EQ(gm.LocalPort(), fixed);
  EXPECT_TRUE(Admits(fixed, "newer"));
  EXPECT_FALSE(Admits(fixed, "new"));
}

TEST(GatewayManagerSettings, ACloudGatewayWithoutAnAddressLeavesTheLocalOneRunning) {
  GatewayManager gm({.auth = [] { return std::pair<std::string, std::string>("none", ""); },
                     .cloud_address = [] { return std::string(" "); },
                     .fallback_port = FreePort()});
  ASSERT_TRUE(gm.StartLocal(0));
  const int port = gm.LocalPort();
  auto s = gm.ConnectCloud(Context::Background(), cloud::Credential{.AccessToken = "t"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "cloud service address not configured");
  EXPECT_EQ(gm.Mode(), "local");
  EXPECT_EQ(gm.LocalPort(), port);
}

TEST_F(ManagerTest, CloudGatewayDialsTheTicketWithItsTokenIntact) {
  FakeGateway peer("t&x=1#f");
  cloud_.SetGatewayTicket(peer.URL(), "t&x=1#f");
  ASSERT_TRUE(gm_.StartLocal(0));
  auto s = gm_.ConnectCloud(Context::Background(), SignIn());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(peer.Tokens(), std::vector<std::string>{"t&x=1#f"});
  EXPECT_EQ(base::DumpJson(gm_.Status()), R"({"mode":"cloud","connected":true})");
  EXPECT_EQ(gm_.LocalPort(), 0);  // the local gateway was dropped

  // The "res" greeting is ignored; the event comes through.
  auto ev = gm_.Events().PopFor(20s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "x");
  EXPECT_EQ(base::DumpJson(ev->Payload), R"({"n":1})");

  base::Json params = {{"text", "hi"}};
  ASSERT_TRUE(gm_.Send("message.send", &params));
  EXPECT_EQ(peer.NextMessage(), R"({"type":"req","method":"message.send","params":{"text":"hi"}})");

  ASSERT_TRUE(gm_.Disconnect(false));
  EXPECT_EQ(gm_.Mode(), "cloud");
  EXPECT_EQ(base::DumpJson(gm_.Status()), R"({"mode":"cloud","connected":false})");
  auto sent = gm_.Send("message.send", &params);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "cloud gateway not connected");
}

TEST_F(ManagerTest, AFailedTicketLeavesNothingAttached) {
  ASSERT_TRUE(gm_.StartLocal(0));
  auto s = gm_.ConnectCloud(Context::Background(), cloud::Credential{.AccessToken = "bogus", .RefreshToken = {}, .ExpiresAt = {}});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("get cloud gateway token: ")) << s.error().text();
  EXPECT_EQ(base::DumpJson(gm_.Status()), R"({"mode":"local"})");
}

TEST_F(ManagerTest, RemoteConnectionAndFallBackToTheFixedPort) {
  FakeGateway peer("r-token");
  // A remote that refuses (a wrong token; nothing listening) leaves the running local gateway
  // as it was, and the error names the address tried.
  ASSERT_TRUE(gm_.StartLocal(0));
  const int port = gm_.LocalPort();
  ASSERT_NE(port, 0);
  for (const std::string& addr : {peer.URL(), std::string("ws://127.0.0.1:1/ws")}) {
    auto bad = gm_.ConnectRemote(Context::Background(), addr, "wrong");
    ASSERT_FALSE(bad) << addr;
    EXPECT_TRUE(bad.error().text().starts_with("connect remote gateway: dial gateway " + addr + ": "))
        << bad.error().text();
    const base::Json status = gm_.Status();
    EXPECT_EQ(status["mode"], "local");
    EXPECT_EQ(status["port"], port);
    EXPECT_EQ(status["running"], true);
    EXPECT_TRUE(status.contains("version") && status.contains("uptime")) << status;
  }
  ASSERT_TRUE(gm_.StopLocal());

  ASSERT_TRUE(gm_.ConnectRemote(Context::Background(), peer.URL(), "r-token"));
  EXPECT_EQ(base::DumpJson(gm_.Status()), R"({"mode":"remote","connected":true})");
  auto greeting = gm_.Events().PopFor(20s);
  ASSERT_TRUE(greeting);
  EXPECT_EQ(greeting->Type, "x");
  // A local gateway started meanwhile leaves the remote connection's events flowing.
  ASSERT_TRUE(gm_.StartLocal(0));
  peer.Broadcast(R"({"type":"event","event":"later","payload":[1]})");
  auto later = gm_.Events().PopFor(20s);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Type, "later");
  ASSERT_TRUE(gm_.StopLocal());
  ASSERT_TRUE(gm_.ConnectRemote(Context::Background(), peer.URL(), "r-token"));
  ASSERT_TRUE(gm_.Send("health", nullptr));
  EXPECT_EQ(peer.NextMessage(), R"({"type":"req","method":"health","params":null})");
  EXPECT_EQ(peer.Tokens(), (std::vector<std::string>{"r-token", "r-token"}));  // "wrong" was refused

  ASSERT_TRUE(gm_.Disconnect(true));
  EXPECT_EQ(gm_.Mode(), "local");
  EXPECT_EQ(gm_.Status()["port"], gm_.LocalPort());
  EXPECT_NE(gm_.LocalPort(), 0);
}

}  // namespace
}  // namespace kelvanto::gateway
