/*
 * Tests the host over real loopback sockets: plain HTTP goes through Fetch, WebSocket traffic
 * through the bridge client. The fixture fills its own binding table with three small methods,
 * then starts a server on a free port; a test that needs other limits drops that server and calls
 * Start again with its options. Tests and running calls meet through promises: gate_ releases
 * Block, while waiting_ and cancelled_ report back from WaitForCancel. The last test does without
 * the fixture and drives the host program as a separate process, from its printed address to
 * SIGTERM.
 */
#include "bridge/host_server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bridge/host_protocol.h"
#include "bridge/test_bridge_client.h"
#include "tests/support/temp_home.h"
#include "ui/assets.h"

namespace kelvanto::bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using base::Json;

struct HttpResult {
  int status = 0;
  http::response<http::string_body> response;
};

// Sends one blocking request on a connection of its own. The Host header comes from the caller
// instead of being derived from the port, so a test can claim a foreign name while still reaching
// this server. A socket or parse failure throws, which gtest reports as a failed test.
HttpResult Fetch(uint16_t port, std::string_view target, std::string_view host,
                 http::verb verb = http::verb::get) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  http::request<http::empty_body> req{verb, std::string(target), 11};
  req.set(http::field::host, host);
  http::write(socket, req);
  beast::flat_buffer buffer;
  HttpResult r;
  http::read(socket, buffer, r.response);
  r.status = r.response.result_int();
  return r;
}

using Client = kelvanto::testing::BridgeClient;

// Members are destroyed in reverse order of declaration, so server_ goes before bindings_ and
// hub_, which have to outlive it. Keep that order when adding fields.
class HostServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The result is the whole argument array, so a test expects ["x", 2] back for two arguments
    // and a one-element array for one.
    bindings_.Bind("Echo", [](const Context&, const Json& args) -> Result<Json> { return args; });
    // Returns only once the test opens the gate; a bound wait turns a server that runs
    // calls one at a time into a failure instead of a hang.
    bindings_.Bind("Block", [this](const Context&, const Json&) -> Result<Json> {
      if (gate_future_.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return Err("gate never opened");
      return Json("unblocked");
    });
    // Runs until its call's context ends: the page went away or the host shuts down.
    bindings_.Bind("WaitForCancel", [this](const Context& ctx, const Json&) -> Result<Json> {
      // Tells the test that the call now occupies a worker. A promise can be set once, so a test
      // may call this method only once.
      waiting_.set_value();
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate is constantly false, so the wait ends by the stop token or after 60 seconds
      // and returns false either way. The plain condition_variable has no overload that takes a
      // stop token, hence condition_variable_any.
      bool ended = cv.wait_for(lock, ctx.StopToken(), std::chrono::seconds(60), [] { return false; });
      (void)ended;
      // Asking the context is what tells the two endings apart, as the wait's own result cannot.
      cancelled_.set_value(ctx.Done());
      return Json("ended");
    });
    // Comes last so that the table is complete before the server can look up a call in it.
    Start({});
  }

  // Returns void because ASSERT_TRUE needs that. Port 0 lets the system pick a free port, so
  // parallel test runs do not collide.
  void Start(HostOptions options) {
    auto server = HostServer::Start(bindings_, hub_, 0, options);
    ASSERT_TRUE(server.has_value()) << server.error().text();
    server_ = std::move(*server);
  }

  // Self is the Host header a browser would send for this server, Origin the same address with its
  // scheme. Bridge reads the token at the time of the call, so a path built before a restart does
  // not fit the new server.
  std::string Self() const { return fmt::format("127.0.0.1:{}", server_->port()); }
  std::string Origin() const { return fmt::format("http://127.0.0.1:{}", server_->port()); }
  std::string Bridge() const { return "/bridge?token=" + server_->token(); }

  rpc::Bindings bindings_;
  rpc::EventHub hub_;
  std::promise<void> gate_;
  // get_future may be called once per promise, so the future is taken here and shared, which lets
  // several Block calls wait on the same gate. It is initialised from gate_ and must stay declared
  // after it.
  std::shared_future<void> gate_future_ = gate_.get_future().share();
  std::unique_ptr<HostServer> server_;
  std::promise<void> waiting_;
  std::promise<bool> cancelled_;
};

TEST_F(HostServerTest, ServesThePageWithTheTokenAndItsFilesWithout) {
  const uint16_t port = server_->port();
  const std::string token = server_->token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(server_->url(), fmt::format("http://127.0.0.1:{}/?token={}", port, token));

  HttpResult page = Fetch(port, "/?token=" + token, Self());
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.response[http::field::content_type], "text/html; charset=utf-8");
  // Compared with what the bridge's own function gives for this port, so a change of policy does
  // not need a second edit here.
  EXPECT_EQ(page.response["Content-Security-Policy"], ContentSecurityPolicy(port));
  EXPECT_EQ(page.response["Referrer-Policy"], "no-referrer");
  EXPECT_EQ(page.response.body(), ui::FindAsset("/")->data);

  // Checks two rules at once: assets need no token, and localhost is accepted as a host name
  // beside 127.0.0.1.
  HttpResult script = Fetch(port, "/assets/index.js", fmt::format("localhost:{}", port));
  ASSERT_EQ(script.status, 200);
  EXPECT_EQ(script.response[http::field::content_type], "text/javascript; charset=utf-8");
  EXPECT_EQ(script.response.body(), ui::FindAsset("/assets/index.js")->data);

  struct Case {
    std::string target, host;
    http::verb verb;
    int want;
  };
  // Carries the right port, so only the name can be the reason for a refusal.
  const std::string evil = fmt::format("evil.example:{}", port);
  // The page is behind the token under /index.html too, while an unknown path gives 404 even
  // without one. The foreign Host is tried with a valid token and on an asset that needs none, so
  // the 403 does not depend on the token. An empty Host is refused as well, and POST fails
  // although its token and Host are right.
  for (const Case& c : {
           Case{"/", Self(), http::verb::get, 401},
           Case{"/?token=wrong", Self(), http::verb::get, 401},
           Case{"/index.html", Self(), http::verb::get, 401},
           Case{"/index.html?token=" + token, Self(), http::verb::get, 200},
           Case{"/missing.js", Self(), http::verb::get, 404},
           Case{"/?token=" + token, evil, http::verb::get, 403},
           Case{"/assets/index.js", evil, http::verb::get, 403},
           Case{"/?token=" + token, "", http::verb::get, 403},
           Case{"/?token=" + token, Self(), http::verb::post, 405},
       }) {
    HttpResult r = Fetch(port, c.target, c.host, c.verb);
    EXPECT_EQ(r.status, c.want) << c.target << " host " << c.host;
    // A refusal must not carry the page along in its body.
    if (c.want != 200) {
      EXPECT_EQ(r.response.body().find("<html"), std::string::npos) << c.target;
    }
  }
  // A page from an earlier start is told where to go, in both of the page's languages.
  HttpResult old = Fetch(port, "/?token=wrong", Self());
  ASSERT_EQ(old.status, 401);
  EXPECT_NE(old.response.body().find("Open the address the host printed"), std::string::npos) << old.response.body();
  EXPECT_NE(old.response.body().find("请打开它启动时打印的地址"), std::string::npos) << old.response.body();
}

// Connect returns the HTTP status of the handshake, so 101 means the upgrade went through. An
// empty host in a row leaves the Host header to the client; the rows that expect 101 with it rely
// on that being an accepted name.
TEST_F(HostServerTest, BridgeChecksTokenOriginAndHostBeforeTheUpgrade) {
  const uint16_t port = server_->port();
  struct Case {
    std::string target;
    std::optional<std::string> origin;
    std::string host;
    int want;
  };
  // Every 403 row has the right token, so the refusal comes from Origin or Host. The same address
  // on port + 1 is another origin, and "null" is what browsers send for pages with an opaque
  // origin. A missing Origin is accepted, as programs other than browsers send none; the token
  // still guards them.
  for (const Case& c : {
           Case{"/bridge", Origin(), "", 401},
           Case{"/bridge?token=wrong", Origin(), "", 401},
           Case{"/bridge?token=", Origin(), "", 401},
           Case{Bridge(), "http://evil.example", "", 403},
           Case{Bridge(), fmt::format("http://127.0.0.1:{}", port + 1), "", 403},
           Case{Bridge(), "null", "", 403},
           Case{Bridge(), Origin(), fmt::format("rebound.example:{}", port), 403},
           Case{Bridge(), Origin(), "", 101},
           Case{Bridge(), fmt::format("http://localhost:{}", port), fmt::format("localhost:{}", port), 101},
           Case{Bridge(), std::nullopt, "", 101},
       }) {
    Client client;
    EXPECT_EQ(client.Connect(port, c.target, c.origin, c.host), c.want)
        << c.target << " origin " << c.origin.value_or("(none)") << " host " << c.host;
  }
}

TEST_F(HostServerTest, CallsGetRepliesAndEventsReachEveryClient) {
  Client a, b;
  ASSERT_EQ(a.Connect(server_->port(), Bridge(), Origin()), 101);
  ASSERT_EQ(b.Connect(server_->port(), Bridge(), std::nullopt), 101);

  a.Call(1, "Echo", Json::array({"x", 2}));
  EXPECT_EQ(a.Read(), Json({{"id", 1}, {"result", Json::array({"x", 2})}}));

  // Emitted after the reply was read, so the next frame on either connection has to be this event.
  hub_.Emit("chat:delta", Json{{"text", "hi"}});
  Json want = {{"event", "chat:delta"}, {"payload", {{"text", "hi"}}}};
  EXPECT_EQ(a.Read(), want);
  EXPECT_EQ(b.Read(), want);

  // A client that left no longer receives events; the others still do.
  b.Close();
  // The server may or may not have noticed the close by now; a must get the event in both cases.
  hub_.Emit("chat:done", Json(1));
  EXPECT_EQ(a.Read(), Json({{"event", "chat:done"}, {"payload", 1}}));
}

TEST_F(HostServerTest, MalformedFramesGetErrorRepliesAndTheConnectionStays) {
  Client c;
  ASSERT_EQ(c.Connect(server_->port(), Bridge(), Origin()), 101);
  c.Send("{not json");
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  // No id could be read from the broken text, so the reply carries null in its place.
  EXPECT_TRUE((*reply)["id"].is_null());
  EXPECT_TRUE((*reply)["error"].get<std::string>().starts_with("invalid frame: ")) << *reply;

  // The content is a valid call, so the error can only come from the frame being binary.
  c.SendBinary(R"({"id":1,"method":"Echo","args":[]})");
  EXPECT_EQ(c.Read(), Json({{"id", nullptr}, {"error", "invalid frame: frames must be JSON text"}}));

  // The frame has no args, yet the error is about the method and keeps id 2: leaving args out does
  // not make a frame invalid.
  c.Send(R"({"id":2,"method":"Missing"})");
  EXPECT_EQ(c.Read(), Json({{"id", 2}, {"error", "unknown method: Missing"}}));

  c.Call(3, "Echo", Json::array({true}));
  EXPECT_EQ(c.Read(), Json({{"id", 3}, {"result", Json::array({true})}}));
}

TEST_F(HostServerTest, ConcurrentCallsGetTheirOwnReplies) {
  Client c;
  ASSERT_EQ(c.Connect(server_->port(), Bridge(), Origin()), 101);
  c.Call(1, "Block", Json::array());
  // Each argument is derived from its id, so a reply that reached the wrong call shows: id 7 must
  // bring back [70].
  for (int id = 2; id <= 21; ++id) c.Call(id, "Echo", Json::array({id * 10}));

  // Every echo returns while the first call still waits: calls do not queue behind it.
  std::set<int> seen;
  // Replies may come in any order, so the loop collects ids instead of expecting a sequence. A set
  // also catches repeats: 20 replies with one id twice would leave 19 entries.
  for (int i = 0; i < 20; ++i) {
    auto reply = c.Read();
    ASSERT_TRUE(reply);
    int id = (*reply)["id"].get<int>();
    ASSERT_NE(id, 1) << "the blocked call replied before it was released";
    EXPECT_EQ((*reply)["result"], Json::array({id * 10})) << *reply;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 20u);
  // Opened only after all echoes are in; opening it earlier would let a server that runs one call
  // at a time pass.
  gate_.set_value();
  EXPECT_EQ(c.Read(), Json({{"id", 1}, {"result", "unblocked"}}));
}

TEST_F(HostServerTest, OversizedFrameClosesOnlyThatConnection) {
  // The old server is gone before the new one starts on the same hub and table.
  server_.reset();
  Start({.max_frame_bytes = 1024});
  Client big, other;
  ASSERT_EQ(big.Connect(server_->port(), Bridge(), Origin()), 101);
  ASSERT_EQ(other.Connect(server_->port(), Bridge(), Origin()), 101);
  // The 2000 characters alone exceed the 1024-byte limit. The doubled braces are fmt's way of
  // writing literal ones.
  big.Send(fmt::format(R"({{"id":1,"method":"Echo","args":["{}"]}})", std::string(2000, 'x')));
  EXPECT_FALSE(big.Read());
  EXPECT_EQ(big.CloseCode(), static_cast<int>(websocket::close_code::too_big));

  other.Call(2, "Echo", Json::array({"small"}));
  EXPECT_EQ(other.Read(), Json({{"id", 2}, {"result", Json::array({"small"})}}));
}

TEST_F(HostServerTest, AClientThatDoesNotReadIsDropped) {
  server_.reset();
  Start({.max_queued_bytes = 1u << 20});
  Client slow;
  ASSERT_EQ(slow.Connect(server_->port(), Bridge(), Origin()), 101);
  // Far more than the loopback socket buffers hold, while the client reads nothing.
  const std::string chunk(1u << 20, 'x');
  constexpr int kEvents = 64;
  // 64 events of 1 MiB each are sent before the first Read, against a queue limit of 1 MiB.
  for (int i = 0; i < kEvents; ++i) hub_.Emit("chat:delta", Json(chunk));
  int received = 0;
  while (slow.Read()) ++received;
  // How many events got through depends on the socket buffers, so only the upper bound is fixed;
  // zero would pass too.
  EXPECT_LT(received, kEvents);
}

// A reply that alone is more than may wait for the page fails its call; the connection and
// the calls after it go on.
TEST_F(HostServerTest, AReplyLargerThanTheConnectionAllowsFailsOnlyItsCall) {
  server_.reset();
  Start({.max_queued_bytes = 1u << 20});
  Client c;
  ASSERT_EQ(c.Connect(server_->port(), Bridge(), Origin()), 101);
  // The 2 MiB argument fits the default frame limit of 16 MiB, so the call runs; its echo is what
  // exceeds the 1 MiB queue limit.
  c.Call(1, "Echo", Json::array({std::string(2u << 20, 'x')}));
  auto failed = c.Read();
  ASSERT_TRUE(failed.has_value()) << "the connection was dropped";
  EXPECT_EQ((*failed)["id"], 1);
  EXPECT_FALSE(failed->contains("result"));
  EXPECT_NE((*failed)["error"].get<std::string>().find("Echo: the reply of "), std::string::npos) << *failed;
  c.Call(2, "Echo", Json::array({std::string(1000, 'y')}));
  auto next = c.Read();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)["result"][0].get<std::string>().size(), 1000u);
}

TEST_F(HostServerTest, AClientGoingAwayCancelsItsRunningCallsAndFreesTheWorker) {
  // One worker: a call still running after its page left would starve every later call.
  server_->Stop();
  server_.reset();
  Start(HostOptions{.workers = 1});
  {
    Client page;
    ASSERT_EQ(page.Connect(server_->port(), Bridge(), Origin()), 101);
    page.Call(1, "WaitForCancel", Json::array());
    // Closing before the call has started would test a queued call, not a running one.
    waiting_.get_future().wait();
    EXPECT_EQ(bindings_.Running(), 1u);
    page.Close();  // as a reload does
  }
  auto cancelled = cancelled_.get_future();
  // The 20 seconds are shorter than the method's own 60, so a call that merely timed out cannot
  // pass for a cancelled one. The promise may already be set here; its future still delivers the
  // value.
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(cancelled.get()) << "the call ended without its context being cancelled";
  Client next;
  ASSERT_EQ(next.Connect(server_->port(), Bridge(), Origin()), 101);
  // With a single worker, this reply can come only once the cancelled call has given its thread
  // back.
  next.Call(2, "Echo", Json::array({"after"}));
  auto reply = next.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["result"], Json::array({"after"}));
  EXPECT_EQ(bindings_.Running(), 0u);
}

TEST_F(HostServerTest, StopEndsConnectionsAndTheListener) {
  Client c;
  ASSERT_EQ(c.Connect(server_->port(), Bridge(), Origin()), 101);
  const uint16_t port = server_->port();
  server_->Stop();
  EXPECT_FALSE(c.Read());
  hub_.Emit("chat:delta", Json("after stop"));  // nobody left to post to; must not crash
  // A second Stop must do no harm; the fixture's teardown then destroys a server that is already
  // stopped.
  server_->Stop();

  asio::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  // The overload with an error code turns the refused connection into a value to check instead of
  // an exception.
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_TRUE(ec) << "the port still accepts connections";
}

TEST_F(HostServerTest, StartFailsOnAPortInUse) {
  auto second = HostServer::Start(bindings_, hub_, server_->port());
  ASSERT_FALSE(second.has_value());
  // Only the prefix is compared, as the text after it comes from the system and differs between
  // platforms.
  EXPECT_TRUE(second.error().text().starts_with(fmt::format("listen on 127.0.0.1:{}: ", server_->port())))
      << second.error().text();
}

// The program prints its address once it serves, serves the page there and ends cleanly on
// SIGTERM. It runs in a throw-away home: it sets up the same data folders as the application.
TEST(HostProgram, PrintsItsAddressServesAndStopsOnSigterm) {
  ASSERT_TRUE(std::filesystem::exists(kelvanto::testing::HostProgramPath())) << kelvanto::testing::HostProgramPath();
  // Declared before the process, so the home is in place when the program starts and outlives it.
  testing::TempHome home;
  kelvanto::testing::HostProcess host;
  // Everything the program prints before it is told to stop.
  const std::string& line = host.line();
  ASSERT_TRUE(host.ok()) << line;
  const int port = host.port();
  const std::string token = host.token();
  EXPECT_EQ(token.size(), 32u) << line;

  HttpResult page = Fetch(static_cast<uint16_t>(port), "/?token=" + token,
                          fmt::format("127.0.0.1:{}", port));
  EXPECT_EQ(page.status, 200);
  // Without the token, or from a foreign page, the bridge is refused before any upgrade.
  {
    Client refused;
    EXPECT_EQ(refused.Connect(static_cast<uint16_t>(port), "/bridge", std::nullopt), 401);
    Client foreign;
    EXPECT_EQ(foreign.Connect(static_cast<uint16_t>(port), "/bridge?token=" + token,
                              std::string("http://evil.example")),
              403);
  }
  Client client;
  EXPECT_EQ(client.Connect(static_cast<uint16_t>(port), "/bridge?token=" + token, std::nullopt), 101);
  client.Call(1, "GetLogPath", Json::array());
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  // A log path below the temporary root shows that the program really uses the throw-away home.
  EXPECT_TRUE((*reply)["result"].get<std::string>().starts_with(home.root().string())) << *reply;

  // The application's configuration methods over the bridge: read, save a change, read it back.
  client.Call(2, "GetConfig", Json::array());
  auto cfg = client.Read();
  ASSERT_TRUE(cfg && cfg->contains("result")) << (cfg ? cfg->dump() : "no reply");
  EXPECT_EQ((*cfg)["result"]["logging"]["level"], "info");
  const std::string primary = (*cfg)["result"]["agents"]["defaults"]["model"]["primary"];
  // Sends the log level alone. The model noted before must come back unchanged, so a partial save
  // keeps the other settings.
  client.Call(3, "SaveConfig", Json::array({Json{{"logging", {{"level", "debug"}}}}}));
  auto saved = client.Read();
  ASSERT_TRUE(saved && saved->contains("result")) << (saved ? saved->dump() : "no reply");
  EXPECT_EQ((*saved)["result"]["model"], primary);
  client.Call(4, "GetConfig", Json::array());
  auto after = client.Read();
  ASSERT_TRUE(after && after->contains("result"));
  EXPECT_EQ((*after)["result"]["logging"]["level"], "debug");

  const int status = host.Stop(SIGTERM);
  // Stop returns a wait status. A program killed by the signal fails WIFEXITED, so passing takes a
  // handled SIGTERM and exit code 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(host.RestOfOutput(), "") << "the address is the only line on stdout";
  EXPECT_FALSE(client.Read()) << "the connection ends with the program";
}

}  // namespace
}  // namespace kelvanto::bridge
