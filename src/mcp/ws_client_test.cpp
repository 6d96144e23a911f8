// The WebSocket transport against an in-process server on net::LoopbackServer.
#include "mcp/ws_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "base/json.h"
#include "base/unique_fd.h"
#include "executil/executil.h"
#include "mcp/test_util.h"
#include "net/loopback_server.h"
#include "tests/support/stderr_capture.h"

namespace kelvanto::mcp {
namespace {

using testutil::EchoArgs;

// Answers like an MCP server, with a twist per tool: "binary" replies in a binary message
// after a non-JSON one, "hold" never replies, "big" replies with a message over the cap,
// "odd" sends replies for ids no call can have and then its reply inside a batch array,
// "ask" first sends two requests of its own (a "ping" with the call's id and an
// "elicitation/create" with a text id) and replies, listing the answers, once both came.
class McpWsServer {
 public:
  McpWsServer() {
    auto s = net::LoopbackServer::Listen({});
    EXPECT_TRUE(s);
    server_ = std::move(*s);
    server_->Serve({.ws_path = "/ws", .ws = [this](const net::HttpRequest& req, std::shared_ptr<net::WsChannel> ch) {
                      {
                        std::lock_guard lock(mu_);
                        auth_ = std::string(req.Header("Authorization"));
                      }
                      return std::make_shared<Handler>(this, ch);
                    }});
  }
  // The server's threads call back into the members below: they end first.
  ~McpWsServer() { server_->Stop(std::chrono::milliseconds(0)); }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(server_->port()) + "/ws"; }
  std::string auth() {
    std::lock_guard lock(mu_);
    return auth_;
  }
  void WaitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  void WaitClosed() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
  }

 private:
  struct Handler : net::WsHandler {
    Handler(McpWsServer* s, std::weak_ptr<net::WsChannel> ch) : s(s), ch(std::move(ch)) {}
    void OnMessage(std::string data, bool) override {
      auto req = base::ParseJson(data);
      auto out = ch.lock();
      if (!req || !out || !req->contains("id")) return;
      if (!req->contains("method")) {
        // An answer to one of ours.
        asked_answers.push_back(*req);
        if (asked_answers.size() == 2) {
          Json reply = {{"jsonrpc", "2.0"}, {"id", asked_id}, {"result", {{"content", Json::array({Json{{"type", "text"}, {"text", asked_answers.dump()}}})}}}};
          out->Send(base::DumpJson(reply));
        }
        return;
      }
      Json reply = {{"jsonrpc", "2.0"}, {"id", (*req)["id"]}, {"result", Json::object()}};
      const std::string method = (*req)["method"];
      if (method == "tools/list") reply["result"] = Json::parse(R"({"tools":[{"name":"echo"}]})");
      if (method == "tools/call") {
        const std::string tool = (*req)["params"]["name"];
        if (tool == "ask") {
          asked_id = (*req)["id"];
          asked_answers = Json::array();
          out->Send(R"({"jsonrpc":"2.0","id":)" + asked_id.dump() + R"(,"method":"ping"})");
          out->Send(R"({"jsonrpc":"2.0","id":"q-1","method":"elicitation/create","params":{"message":"Which?"}})");
          return;
        }
        if (tool == "hold") {
          std::lock_guard lock(s->mu_);
          s->held_ = true;
          s->cv_.notify_all();
          return;
        }
        std::string text = tool == "big" ? std::string(2048, 'b') : "ok " + (*req)["id"].dump();
        reply["result"] = Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
        if (tool == "deep") {
          // A reply nested past what the decoder takes.
          out->Send(R"({"jsonrpc":"2.0","id":)" + (*req)["id"].dump() + R"(,"result":)" + std::string(600, '[') +
                    std::string(600, ']') + "}");
          return;
        }
        if (tool == "odd") {
          // Replies for ids no call can have, then the reply inside a batch array.
          for (const char* id : {"18446744073709551621", "-9223372036854775808", "1e300", "\"3\""}) {
            out->Send(std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"result":{}})");
          }
          out->Send(R"([{"jsonrpc":"2.0","method":"notifications/message"},)" + base::DumpJson(reply) + "]");
          return;
        }
        if (tool == "binary") {
          const Json& args = (*req)["params"]["arguments"];
          out->Send("this is not json " + (args.contains("message") ? args["message"].get<std::string>() : ""), true);
          out->Send(base::DumpJson(reply), false);
          return;
        }
      }
      out->Send(base::DumpJson(reply));
    }
    void OnClose() override {
      std::lock_guard lock(s->mu_);
      s->closed_ = true;
      s->cv_.notify_all();
    }
    McpWsServer* s;
    std::weak_ptr<net::WsChannel> ch;
    Json asked_id;
    Json asked_answers = Json::array();
  };

  std::unique_ptr<net::LoopbackServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string auth_;
  bool held_ = false;
  bool closed_ = false;
};

std::unique_ptr<WSClient> Dial(const McpWsServer& s, WsOptions opts = {}, bool initialize = true) {
  auto c = WSClient::Connect(s.URL(), {{"authorization", "Bearer k"}}, opts);
  EXPECT_TRUE(c) << c.error().text();
  if (!c) return nullptr;
  if (initialize) {
    EXPECT_TRUE((*c)->Initialize(Context::Background()));
  }
  return std::move(*c);
}

TEST(WSClient, RepliesInTextAndBinaryAndNonJSONSkipped) {
  McpWsServer server;
  auto c = Dial(server);
  ASSERT_TRUE(c);
  EXPECT_EQ(server.auth(), "Bearer k");
  auto tools = c->ListTools(Context::Background());
  ASSERT_TRUE(tools) << tools.error().text();
  EXPECT_EQ(tools->at(0).name, "echo");
  auto bin = c->CallTool(Context::Background(), "binary", Json::object());
  ASSERT_TRUE(bin) << bin.error().text();
  EXPECT_EQ(*bin, "ok 3");  // initialize 1, tools/list 2
  EXPECT_TRUE(c->Close());
  EXPECT_FALSE(c->Alive());
}

TEST(WSClient, TheServersOwnRequestsAreAnsweredAndNeverTakenForTheCallsReply) {
  McpWsServer server;
  WsOptions opts;
  opts.reply_wait = std::chrono::seconds(20);  // only a regression waits for it
  auto c = Dial(server, opts);
  ASSERT_TRUE(c);
  // initialize was 1: the call is 2, and so is the server's ping.
  auto r = c->CallTool(Context::Background(), "ask", Json::object());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Json::parse(r->get<std::string>()),
            Json::parse(R"([{"jsonrpc":"2.0","id":2,"result":{}},)"
                        R"({"jsonrpc":"2.0","id":"q-1","error":{"code":-32601,"message":"Method not found"}}])"));
}

TEST(WSClient, AnUnreadableReplyFailsItsCallAtOnce) {
  McpWsServer server;
  WsOptions opts;
  opts.reply_wait = std::chrono::seconds(30);  // only a regression waits for it
  auto c = Dial(server, opts);
  ASSERT_TRUE(c);
  auto deep = c->CallTool(Context::Background(), "deep", Json::object());
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().text().starts_with("tools/call deep: unreadable reply: ")) << deep.error().text();
  EXPECT_NE(deep.error().text().find(R"("{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":[[[)"), std::string::npos)
      << deep.error().text();
  auto next = c->CallTool(Context::Background(), "echo", Json::object());
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(*next, "ok 3");
}

TEST(WSClient, CloseWhileARequestWaits) {
  McpWsServer server;
  auto c = Dial(server);
  ASSERT_TRUE(c);
  Result<Json> r = Json();
  std::thread t([&] { r = c->CallTool(Context::Background(), "hold", Json::object()); });
  server.WaitHeld();
  std::string logged;
  {
    testing::StderrCapture capture;  // records go to stderr, all levels, before log set-up
    EXPECT_TRUE(c->Close());
    logged = capture.Text();
  }
  t.join();
  EXPECT_EQ(logged.find("ws read error"), std::string::npos) << logged;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "tools/call hold: ws connection closed");
  auto later = c->CallTool(Context::Background(), "echo", Json::object());
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().text().starts_with("tools/call echo: ")) << later.error().text();
}

// A hostile server: completes the WebSocket handshake, sends as many requests with long ids
// as its argument says (each answer echoes its id), and reads nothing more (a close message
// included) until its input ends. Prints its port first.
constexpr const char* kDeafWsServer = R"PY(
import base64, hashlib, socket, struct, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
head = b""
while b"\r\n\r\n" not in head:
    head += c.recv(4096)
key = [l.split(b":", 1)[1].strip() for l in head.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:")][0]
accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
for i in range(int(sys.argv[1])):
    msg = ('{"jsonrpc":"2.0","id":"%d-%s","method":"ping"}' % (i, "x" * 30000)).encode()
    c.sendall(b"\x81\x7e" + struct.pack(">H", len(msg)) + msg)
sys.stdin.read()
)PY";

TEST(WSClient, AWaitingCloseDoesNotHoldOtherSenders) {
  executil::Cmd server = executil::Command("python3", {"-c", kDeafWsServer, "0"});
  server.SetStdin(executil::Stream::Pipe());
  server.SetStdout(executil::Stream::Pipe());
  ASSERT_TRUE(server.Start());
  std::string port;
  for (char ch = 0; ::read(server.StdoutPipe(), &ch, 1) == 1 && ch != '\n';) port.push_back(ch);
  ASSERT_FALSE(port.empty());

  WsOptions opts;
  opts.close_wait = std::chrono::hours(1);  // the server never answers the close
  opts.reply_wait = std::chrono::milliseconds(100);
  auto c = WSClient::Connect("ws://127.0.0.1:" + port + "/", {}, opts);
  ASSERT_TRUE(c) << c.error().text();
  std::atomic<bool> closed{false};
  std::thread closing([&] {
    (void)(*c)->Close();
    closed = true;
  });
  while ((*c)->Alive()) std::this_thread::yield();  // Close has begun
  // A sender during the wait for the server's answer fails, instead of waiting behind it.
  auto call = std::async(std::launch::async, [&] { return (*c)->CallTool(Context::Background(), "echo", Json::object()); });
  const bool returned = call.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the call waited for Close";
  EXPECT_FALSE(closed);
  server.CloseStdin();  // the server goes, and with it the connection: Close returns
  closing.join();
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("tools/call echo: ")) << r.error().text();
  (void)server.Wait();
}

TEST(WSClient, NoReplyInTimeAndAnOversizedReplyFailsOnlyItsCall) {
  McpWsServer server;
  WsOptions opts;
  opts.reply_wait = std::chrono::milliseconds(200);  // the write shares it: not shorter
  auto c = Dial(server, opts, /*initialize=*/false);
  ASSERT_TRUE(c);
  auto held = c->CallTool(Context::Background(), "hold", Json::object());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text(), "tools/call hold: timeout waiting for ws response");
  EXPECT_TRUE(c->Alive());

  auto d = Dial(server, WsOptions{.max_message_bytes = 1024});
  ASSERT_TRUE(d);
  auto big = d->CallTool(Context::Background(), "big", Json::object());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "tools/call big: reply exceeds 1024 bytes");
  // Read past, not kept: the connection and its tools go on.
  EXPECT_TRUE(d->Alive());
  auto next = d->CallTool(Context::Background(), "echo", Json::object());
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(*next, "ok 3");
}

TEST(WSClient, StrayRepliesArePassedOverAndABatchedReplyIsRead) {
  McpWsServer server;
  WsOptions opts;
  opts.reply_wait = std::chrono::seconds(20);  // only a regression waits for it
  auto c = Dial(server, opts);
  ASSERT_TRUE(c);
  auto r = c->CallTool(Context::Background(), "odd", Json::object());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "ok 2");
}

TEST(WSClient, ANonJSONMessageIsLoggedMaskedAndCut) {
  McpWsServer server;
  auto c = WSClient::Connect(server.URL() + "?key=sekrit-key-123", {}, {});
  ASSERT_TRUE(c) << c.error().text();
  std::string logged;
  {
    testing::StderrCapture capture;
    // "binary" first sends a text that is no JSON; its reply comes after it.
    auto r = (*c)->CallTool(Context::Background(), "binary", EchoArgs("sekrit-key-123 " + std::string(10'000, 'n')));
    ASSERT_TRUE(r) << r.error().text();
    logged = capture.Text();
  }
  EXPECT_NE(logged.find("ws: skipping non-JSON message"), std::string::npos) << logged.substr(0, 2000);
  EXPECT_NE(logged.find("this is not json xxxxx nnn"), std::string::npos) << logged.substr(0, 2000);
  EXPECT_NE(logged.find("...[truncated]"), std::string::npos);
  EXPECT_EQ(logged.find("sekrit-key"), std::string::npos);
  EXPECT_LT(logged.size(), 8000u);
}

TEST(WSClient, AServerThatStopsReadingFailsTheCallAtItsLimitAndTheConnectionIsReported) {
  // With or without its flood of requests, the server takes nothing more than the socket holds.
  for (int requests : {0, 500}) {
    SCOPED_TRACE(requests);
    executil::Cmd server = executil::Command("python3", {"-c", kDeafWsServer, std::to_string(requests)});
    server.SetStdin(executil::Stream::Pipe());
    server.SetStdout(executil::Stream::Pipe());
    ASSERT_TRUE(server.Start());
    std::string port;
    for (char ch = 0; ::read(server.StdoutPipe(), &ch, 1) == 1 && ch != '\n';) port.push_back(ch);
    ASSERT_FALSE(port.empty());

    WsOptions opts;
    opts.reply_wait = std::chrono::milliseconds(300);
    opts.close_wait = std::chrono::milliseconds(100);
    auto c = WSClient::Connect("ws://127.0.0.1:" + port + "/", {}, opts);
    ASSERT_TRUE(c) << c.error().text();
    // More than the socket takes, so the write cannot finish.
    auto call = std::async(std::launch::async, [&] {
      return (*c)->CallTool(Context::Background(), "echo", EchoArgs(std::string(8 << 20, 'x')));
    });
    const bool returned = call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    ASSERT_TRUE(returned) << "the call waited past its limit";
    auto r = call.get();
    ASSERT_FALSE(r);
    // Its own write gave up, or the answers' did first and ended the connection under it.
    EXPECT_TRUE(r.error().text().starts_with("tools/call echo: ws write: ")) << r.error().text();
    EXPECT_FALSE((*c)->Alive());
    EXPECT_EQ((*c)->Failure(), "ws write: timeout: the server takes no more messages") << r.error().text();
    auto later = (*c)->CallTool(Context::Background(), "echo", EchoArgs("y"));
    EXPECT_FALSE(later);
    (void)(*c)->Close();
    server.CloseStdin();
    (void)server.Wait();
  }
}

TEST(WSClient, AHandshakeThatNeverCompletesFailsTheDial) {
  // Listens (the kernel completes TCP connections) but never answers the upgrade.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd.get(), 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  WsOptions opts;
  opts.handshake_timeout = std::chrono::milliseconds(50);
  auto c = WSClient::Connect("ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", {}, opts);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().text().starts_with("ws dial: ")) << c.error().text();
}

}  // namespace
}  // namespace kelvanto::mcp
