// The HTTP transport against loopback fakes speaking both flavours of the protocol.
#include "mcp/sse_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json.h"
#include "mcp/test_util.h"
#include "tests/support/classic_sse_server.h"
#include "tests/support/fake_http_server.h"

namespace kelvanto::mcp {
namespace {

using testing::FakeHttpServer;
using testing::HeaderList;
using testing::RecordedRequest;
using testing::ResponseWriter;
using testing::SseWriter;

using testutil::IdOf;
using testutil::ReplyTo;

std::vector<RecordedRequest> Posts(const FakeHttpServer& s) {
  std::vector<RecordedRequest> out;
  for (const auto& r : s.requests()) {
    if (r.method == "POST") out.push_back(r);
  }
  return out;
}

using testutil::EchoArgs;

TEST(SSEClient, StreamableHTTPAtMcpStartsWithInitializeAndKeepsTheSession) {
  std::atomic<int> sessions{0};
  FakeHttpServer server([&](const RecordedRequest& req, ResponseWriter& w) {
    if (req.method != "POST") return (void)w.Respond(405, "");
    const int64_t id = IdOf(req.body);
    if (id == 1) return (void)w.Respond(200, ReplyTo(req.body), {{"Content-Type", "application/json"}, {"Mcp-Session-Id", " s-1 "}});
    if (req.Header("Mcp-Session-Id") != (id >= 3 ? "s-2" : "s-1")) return (void)w.Respond(400, " no session \n");
    if (id == 0) return (void)w.Respond(202, "");
    // An event stream whose reply follows a notification; the second call also renews the id.
    HeaderList extra;
    if (id == 2) extra.push_back({"Mcp-Session-Id", "s-2"});
    SseWriter sse(w);
    sse.Start(200, extra);
    sse.Event("message", R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})");
    sse.Event("message", ReplyTo(req.body));
    sse.End();
    ++sessions;
  });
  SSEClient c(server.URL("/mcp/"), {{"x-api-key", "k"}});
  ASSERT_TRUE(c.Initialize(Context::Background()));
  EXPECT_EQ(c.endpoint(), server.URL("/mcp"));
  auto tools = c.ListTools(Context::Background());
  ASSERT_TRUE(tools) << tools.error().text();
  ASSERT_EQ(tools->size(), 1u);
  auto out = c.CallTool(Context::Background(), "echo", EchoArgs("hi"));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "echo hi");

  // The first message is "initialize"; once the session is known, one GET (in the
  // background, beside the calls) asks for the server's own stream, which this server does
  // not offer (405): it is not asked again.
  for (int i = 0; i < 1000 && server.requests().size() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.path, "/mcp");
    EXPECT_EQ(r.Header("X-Api-Key"), "k");
  }
  EXPECT_EQ(reqs[0].method, "POST");
  const auto get = std::find_if(reqs.begin(), reqs.end(), [](const RecordedRequest& r) { return r.method == "GET"; });
  ASSERT_NE(get, reqs.end());
  EXPECT_EQ(get->Header("Accept"), "text/event-stream");
  EXPECT_NE(get->Header("Mcp-Session-Id"), "");
  auto posts = Posts(server);
  ASSERT_EQ(posts.size(), 4u);
  for (const auto& r : posts) {
    EXPECT_EQ(r.Header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
  EXPECT_FALSE(posts[0].HasHeader("Mcp-Session-Id"));
  EXPECT_EQ(posts[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(posts[3].Header("Mcp-Session-Id"), "s-2");
  EXPECT_TRUE(c.Alive());
}

// A Streamable HTTP server with a stream of its own (GET, with the session) on which it asks
// the client something outside any call's stream, as servers do for a request of theirs that
// belongs to no call; "tools/call" is answered, quoting the client's answer, once it came.
struct OwnStreamServer {
  std::mutex mu;
  std::condition_variable cv;
  bool stream_open = false;
  bool done = false;
  std::deque<std::string> to_stream;
  std::optional<std::string> answer;
  std::string get_session;

  void Handle(const RecordedRequest& req, ResponseWriter& w) {
    if (req.method == "GET") return Stream(req, w);
    auto msg = base::ParseJson(req.body);
    if (msg && !msg->contains("method")) {
      std::lock_guard lock(mu);
      answer = req.body;
      cv.notify_all();
      return (void)w.Respond(202, "");
    }
    const std::string reply = ReplyTo(req.body);
    if (reply.empty()) return (void)w.Respond(202, "");
    if (req.body.find("tools/call") == std::string::npos) {
      return (void)w.Respond(200, reply, {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s-1"}});
    }
    std::unique_lock lock(mu);
    const bool streamed = cv.wait_for(lock, std::chrono::seconds(30), [&] { return stream_open || done; });
    if (!streamed) return (void)w.Respond(500, "no stream");
    to_stream.push_back(R"({"jsonrpc":"2.0","id":"e-1","method":"elicitation/create","params":{"message":"Which?"}})");
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return answer || done; });
    Json r = {{"jsonrpc", "2.0"}, {"id", IdOf(req.body)},
              {"result", {{"content", Json::array({Json{{"type", "text"}, {"text", answer.value_or("none")}}})}}}};
    lock.unlock();
    w.Respond(200, base::DumpJson(r), {{"Content-Type", "application/json"}});
  }
  void Stream(const RecordedRequest& req, ResponseWriter& w) {
    SseWriter sse(w);
    sse.Start();
    std::unique_lock lock(mu);
    get_session = req.Header("Mcp-Session-Id");
    stream_open = true;
    cv.notify_all();
    while (true) {
      cv.wait(lock, [&] { return done || !to_stream.empty(); });
      if (done) return;
      std::string item = std::move(to_stream.front());
      to_stream.pop_front();
      lock.unlock();
      const bool ok = sse.Event("message", item);
      lock.lock();
      if (!ok) return;
    }
  }
  void End() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
};

TEST(SSEClient, ARequestOnTheServersOwnStreamIsAnsweredWhileACallWaits) {
  OwnStreamServer own;
  FakeHttpServer server([&](const RecordedRequest& req, ResponseWriter& w) { own.Handle(req, w); });
  struct EndFirst {
    OwnStreamServer& s;
    ~EndFirst() { s.End(); }
  } end_first{own};
  SseOptions opts;
  opts.post_timeout = std::chrono::seconds(20);  // only a regression waits for it
  SSEClient c(server.URL("/mcp"), {}, opts);
  ASSERT_TRUE(c.Initialize(Context::Background()));
  auto r = c.CallTool(Context::Background(), "echo", EchoArgs("x"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Json::parse(r->get<std::string>()),
            Json::parse(R"({"jsonrpc":"2.0","id":"e-1","error":{"code":-32601,"message":"Method not found"}})"));
  std::lock_guard lock(own.mu);
  EXPECT_EQ(own.get_session, "s-1");
}

// A Streamable HTTP server whose own stream carries one request of the server (as event
// "s-<n>" of the n-th stream) and then ends, as a proxy's idle limit or a restart of the
// stream ends it: each "tools/call" asks the client something on the stream open at the time
// (waiting 5 s at most for one) and answers with the client's answer.
struct EndingStreamServer {
  std::mutex mu;
  std::condition_variable cv;
  int open = 0;                     // streams open now
  int opened = 0;                   // streams opened so far
  std::vector<std::string> last_event_ids;  // of each GET
  std::deque<std::string> to_stream;
  std::map<std::string, std::string> answers;  // by the id of the server's request
  bool done = false;

  void Handle(const RecordedRequest& req, ResponseWriter& w) {
    if (req.method == "GET") {
      std::lock_guard lock(mu);
      last_event_ids.push_back(req.Header("Last-Event-ID"));
    }
    if (req.method == "GET") return Stream(w);
    auto msg = base::ParseJson(req.body);
    if (msg && !msg->contains("method")) {
      std::lock_guard lock(mu);
      answers[(*msg)["id"].get<std::string>()] = req.body;
      cv.notify_all();
      return (void)w.Respond(202, "");
    }
    const std::string reply = ReplyTo(req.body);
    if (reply.empty()) return (void)w.Respond(202, "");
    if (req.body.find("tools/call") == std::string::npos) {
      return (void)w.Respond(200, reply, {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s-1"}});
    }
    const std::string ask = "e-" + std::to_string(IdOf(req.body));
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return open > 0 || done; }) || done) {
      return (void)w.Respond(500, "no stream");
    }
    to_stream.push_back(R"({"jsonrpc":"2.0","id":")" + ask + R"(","method":"elicitation/create","params":{}})");
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return answers.contains(ask) || done; });
    const std::string answer = answers.contains(ask) ? answers[ask] : "none";
    lock.unlock();
    Json r = {{"jsonrpc", "2.0"}, {"id", IdOf(req.body)},
              {"result", {{"content", Json::array({Json{{"type", "text"}, {"text", answer}}})}}}};
    w.Respond(200, base::DumpJson(r), {{"Content-Type", "application/json"}});
  }
  void Stream(ResponseWriter& w) {
    SseWriter sse(w);
    sse.Start();
    std::unique_lock lock(mu);
    ++open;
    const int n = ++opened;
    cv.notify_all();
    cv.wait(lock, [&] { return done || !to_stream.empty(); });
    --open;
    if (done) return;
    std::string item = std::move(to_stream.front());
    to_stream.pop_front();
    lock.unlock();
    sse.Raw("id: s-" + std::to_string(n) + "\nevent: message\ndata: " + item + "\n\n");
    sse.End();
  }
  void End() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
};

TEST(SSEClient, TheServersOwnStreamIsOpenedAgainAfterItEnds) {
  EndingStreamServer own;
  FakeHttpServer server([&](const RecordedRequest& req, ResponseWriter& w) { own.Handle(req, w); });
  struct EndFirst {
    EndingStreamServer& s;
    ~EndFirst() { s.End(); }
  } end_first{own};
  SseOptions opts;
  opts.stream_reopen = std::chrono::milliseconds(100);
  SSEClient c(server.URL("/mcp"), {}, opts);
  ASSERT_TRUE(c.Initialize(Context::Background()));
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    auto r = c.CallTool(Context::Background(), "echo", EchoArgs("x"));
    ASSERT_TRUE(r) << r.error().text();
    const std::string ask = "e-" + std::to_string(call + 2);
    EXPECT_EQ(Json::parse(r->get<std::string>()),
              Json::parse(R"({"jsonrpc":"2.0","id":")" + ask + R"(","error":{"code":-32601,"message":"Method not found"}})"));
  }
  std::lock_guard lock(own.mu);
  EXPECT_GE(own.opened, 3);
  // Each stream reopened goes on after the last event of the one before.
  ASSERT_GE(own.last_event_ids.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(own.last_event_ids[i], i == 0 ? "" : "s-" + std::to_string(i)) << i;
}

// The server's own stream is opened beside the start, not before its end: a server that gives
// the GET no head (until a tool list was asked for) still starts within a short limit.
TEST(SSEClient, AServerStreamWithoutAHeadDoesNotHoldTheStart) {
  std::mutex mu;
  std::condition_variable cv;
  bool listed = false;
  FakeHttpServer server([&](const RecordedRequest& req, ResponseWriter& w) {
    if (req.method == "GET") {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return listed; });
      return (void)w.Respond(405, "");
    }
    if (req.body.find("tools/list") != std::string::npos) {
      std::lock_guard lock(mu);
      listed = true;
      cv.notify_all();
    }
    const std::string reply = ReplyTo(req.body);
    if (reply.empty()) return (void)w.Respond(202, "");
    w.Respond(200, reply, {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s-1"}});
  });
  SSEClient c(server.URL("/mcp"), {});
  // Far more than a loopback handshake and tool list take, and less than a wait for the head.
  const Context start = Context::Background().WithTimeout(std::chrono::seconds(3));
  ASSERT_TRUE(c.Initialize(start));
  auto tools = c.ListTools(start);
  ASSERT_TRUE(tools) << tools.error().text();
  EXPECT_EQ(tools->size(), 1u);
}

// A server that no longer knows the session (404) gets a new handshake without it, and the call
// is sent once more in the new session; when the new handshake fails the connection is shown
// ended with why, not alive with its tools.
TEST(SSEClient, ASessionTheServerForgotIsStartedAgainOrTheConnectionEnds) {
  for (const bool init_fails : {false, true}) {
    SCOPED_TRACE(init_fails);
    std::mutex mu;
    int made = 0;
    std::string known;  // the one session the server knows
    bool restarted = false;
    FakeHttpServer server([&](const RecordedRequest& req, ResponseWriter& w) {
      if (req.method == "GET") return (void)w.Respond(405, "");
      const std::string method = base::ParseJson(req.body)->value("method", "");
      std::unique_lock lock(mu);
      if (method == "initialize") {
        if (restarted && init_fails) return (void)w.Respond(503, "restarting");
        known = "s-" + std::to_string(++made);
        return (void)w.Respond(200, ReplyTo(req.body), {{"Content-Type", "application/json"}, {"Mcp-Session-Id", known}});
      }
      // Restarted before the first call: it knows no session until a new handshake.
      if (method == "tools/call" && !restarted) {
        restarted = true;
        known.clear();
      }
      if (req.Header("Mcp-Session-Id") != known || known.empty()) {
        return (void)w.Respond(404, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Session not found"}})",
                               {{"Content-Type", "application/json"}});
      }
      lock.unlock();
      const std::string reply = ReplyTo(req.body);
      if (reply.empty()) return (void)w.Respond(202, "");
      w.Respond(200, reply, {{"Content-Type", "application/json"}});
    });
    SSEClient c(server.URL("/mcp"), {});
    ASSERT_TRUE(c.Initialize(Context::Background()));
    ASSERT_TRUE(c.ListTools(Context::Background()));
    auto r = c.CallTool(Context::Background(), "echo", EchoArgs("again"));
    if (!init_fails) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, "echo again");
      EXPECT_TRUE(c.Alive());
      std::vector<std::string> seen;
      for (const auto& p : Posts(server)) {
        seen.push_back(base::ParseJson(p.body)->value("method", "") + " " + p.Header("Mcp-Session-Id"));
      }
      EXPECT_EQ(seen, (std::vector<std::string>{"initialize ", "notifications/initialized s-1", "tools/list s-1",
                                                "tools/call s-1", "initialize ", "notifications/initialized s-2",
                                                "tools/call s-2"}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "tools/call echo: POST status 404: new session: initialize: POST status 503: restarting");
      EXPECT_FALSE(c.Alive());
      EXPECT_EQ(c.Failure(), "session ended, a new one failed: initialize: POST status 503: restarting");
    }
  }
}

TEST(SSEClient, AGetAnsweredWithoutAnEventStreamMeansStreamableHTTP) {
  for (int get_status : {405, 200}) {
    FakeHttpServer server([&](const RecordedRequest& req, ResponseWriter& w) {
      if (req.method == "GET") return (void)w.Respond(get_status, "{}", {{"Content-Type", "application/json"}});
      const std::string reply = ReplyTo(req.body);
      if (reply.empty()) return (void)w.Respond(202, "");
      w.Respond(200, reply, {{"Content-Type", "application/json"}});
    });
    SSEClient c(server.URL("/api"), {});
    ASSERT_TRUE(c.Initialize(Context::Background())) << get_status;
    EXPECT_EQ(c.endpoint(), server.URL("/api"));
    auto reqs = server.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].Header("Accept"), "text/event-stream");
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].path, "/api");
  }
}

TEST(SSEClient, AResetPostIsSentOnceMoreWithTheNextId) {
  std::atomic<int> resets{1};
  FakeHttpServer server([&](const RecordedRequest& req, ResponseWriter& w) {
    if (IdOf(req.body) > 0 && resets.fetch_sub(1) > 0) return w.Drop();
    const std::string reply = ReplyTo(req.body);
    if (reply.empty()) return (void)w.Respond(202, "");
    w.Respond(200, reply, {{"Content-Type", "application/json"}});
  });
  SSEClient c(server.URL("/mcp"), {});
  ASSERT_TRUE(c.Initialize(Context::Background()));
  auto posts = Posts(server);
  ASSERT_GE(posts.size(), 2u);
  EXPECT_EQ(IdOf(posts[0].body), 1);
  EXPECT_EQ(IdOf(posts[1].body), 2);

  resets = 2;
  auto r = c.ListTools(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("tools/list: POST: ")) << r.error().text();
  auto again = c.ListTools(Context::Background());
  EXPECT_TRUE(again) << "a failed request leaves the connection usable";
}

TEST(SSEClient, StatusOutside2xxAndNoReplyInTime) {
  FakeHttpServer server([&](const RecordedRequest& req, ResponseWriter& w) {
    const std::string method = base::ParseJson(req.body)->value("method", "");
    if (method == "tools/list") return (void)w.Respond(503, "  busy \n");
    if (method == "tools/call") return (void)w.Respond(202, "");
    const std::string reply = ReplyTo(req.body);
    w.Respond(reply.empty() ? 202 : 200, reply, {{"Content-Type", "application/json"}});
  });
  SseOptions opts;
  opts.reply_wait = std::chrono::milliseconds(1);
  SSEClient c(server.URL("/mcp"), {}, opts);
  ASSERT_TRUE(c.Initialize(Context::Background()));
  auto list = c.ListTools(Context::Background());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "tools/list: POST status 503: busy");
  auto call = c.CallTool(Context::Background(), "echo", EchoArgs("x"));
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().text(), "tools/call echo: timeout waiting for response");
}

// A refusal with a page of 20 MiB is quoted by its start, masked: the rest is not read.
TEST(SSEClient, ARefusedPostIsQuotedByItsStart) {
  const std::string page = "denied for tok-0123456789abcdef " + std::string(20u << 20, 'p');
  FakeHttpServer server([&](const RecordedRequest& req, ResponseWriter& w) {
    if (req.body.find("tools/list") != std::string::npos) return (void)w.Respond(500, page);
    const std::string reply = ReplyTo(req.body);
    w.Respond(reply.empty() ? 202 : 200, reply, {{"Content-Type", "application/json"}});
  });
  SSEClient c(server.URL("/mcp"), {{"Authorization", "Bearer tok-0123456789abcdef"}});
  ASSERT_TRUE(c.Initialize(Context::Background()));
  auto list = c.ListTools(Context::Background());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "tools/list: POST status 500: denied for xxxxx " + std::string(200 - 17, 'p') + "...");
}

std::string Nested(int64_t id, int depth) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + std::string(depth, '[') +
         std::string(depth, ']') + "}";
}

// Without a classic stream a 200 that holds no reply to the call can only be a wrong answer:
// the call fails with what came back instead of waiting for a reply that has no way to come.
TEST(SSEClient, AStreamableReplyThatIsNoReplyFailsAtOnceSayingWhatCame) {
  struct Case {
    std::string content_type, body, want;
  };
  const std::string page = "<!DOCTYPE html><html><body>" + std::string(300, 'p') + "</body></html>";
  const std::vector<Case> cases = {
      {"text/html; charset=utf-8", page,
       "tools/list: POST 200 without a JSON-RPC reply (Content-Type \"text/html; charset=utf-8\"): \"" +
           page.substr(0, 200) + "\"..."},
      {"application/json", Nested(2, 600), "tools/list: unreadable reply: "},
      {"application/json", R"({"jsonrpc":"2.0","id":77,"result":{}})",
       R"(tools/list: POST 200 without a JSON-RPC reply (Content-Type "application/json"): "{\"jsonrpc\":\"2.0\",\"id\":77,\"result\":{}}")"},
      {"application/json", R"({"jsonrpc":"2.0","id":2,"error":"denied"})",
       R"(tools/list: unreadable reply: json: "error" is not an object: "{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":\"denied\"}")"},
      // What the server echoes of the address's key and of the headers is not shown.
      {"text/plain", "bad key sekrit-1 (sekrit%2D1) for Bearer tok-abcdef",
       R"(tools/list: POST 200 without a JSON-RPC reply (Content-Type "text/plain"): "bad key xxxxx (xxxxx) for xxxxx")"},
  };
  for (const Case& tc : cases) {
    FakeHttpServer server([&](const RecordedRequest& req, ResponseWriter& w) {
      const std::string reply = ReplyTo(req.body);
      if (reply.empty()) return (void)w.Respond(202, "");
      if (IdOf(req.body) == 1) return (void)w.Respond(200, reply, {{"Content-Type", "application/json"}});
      w.Respond(200, tc.body, {{"Content-Type", tc.content_type}});
    });
    SseOptions opts;
    opts.reply_wait = std::chrono::milliseconds(1);  // a wait would end as a timeout
    SSEClient c(server.URL("/mcp?key=sekrit%2D1"), {{"Authorization", "Bearer tok-abcdef"}}, opts);
    ASSERT_TRUE(c.Initialize(Context::Background()));
    auto list = c.ListTools(Context::Background());
    ASSERT_FALSE(list) << tc.body.substr(0, 40);
    EXPECT_TRUE(list.error().text().starts_with(tc.want)) << list.error().text();
    EXPECT_LE(list.error().text().size(), tc.want.size() + 300) << "the body is quoted cut short";
  }
}

// A classic SSE server answering every POST as ReplyTo does.
struct ClassicServer : testing::ClassicSSEServer {
  ClassicServer() { reply = ReplyTo; }
};

TEST(SSEClient, ClassicStreamCarriesRepliesAfterInitializesContextEnded) {
  ClassicServer server;
  SSEClient c(server.http().URL("/sse"), {{"Authorization", "Bearer t"}});
  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    ASSERT_TRUE(c.Initialize(ctx));
    cancel();
  }
  EXPECT_EQ(c.endpoint(), server.http().URL("/messages?session=1"));
  auto out = c.CallTool(Context::Background(), "echo", EchoArgs("你好"));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "echo 你好");
  auto reqs = server.http().requests();
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer t");
  EXPECT_EQ(reqs[1].target, "/messages?session=1");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer t");
  EXPECT_TRUE(c.Alive());
  EXPECT_TRUE(c.Close());
  EXPECT_FALSE(c.Alive());
}

TEST(SSEClient, EndpointResolution) {
  struct Case {
    std::string base_path;
    std::string announced;
    std::string want;  // after the server's base URL, or an error text
  };
  FakeHttpServer other;  // a second origin
  const std::string foreign = other.URL("/steal");
  for (const Case& tc : {Case{"/sse", "/messages?session=1", "/messages?session=1"},
                         Case{"", "/m", "/m"},
                         Case{"/sse", "SELF/full?x=1", "/full?x=1"},
                         Case{"/sse", foreign, "error: SSE endpoint origin mismatch: " + foreign},
                         Case{"/sse", "messages", "error: SSE endpoint origin mismatch: messages"},
                         Case{"/sse", "  ", "error: SSE stream closed without sending endpoint"}}) {
    ClassicServer server;
    const std::string base = server.http().BaseURL();
    server.endpoint = tc.announced.starts_with("SELF") ? base + tc.announced.substr(4) : tc.announced;
    SSEClient c(base + tc.base_path, {{"X-Api-Key", "secret"}});
    Status st = c.Initialize(Context::Background());
    if (tc.want.starts_with("error: ")) {
      ASSERT_FALSE(st) << tc.announced;
      EXPECT_EQ(st.error().text(), tc.want.substr(7));
    } else {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(c.endpoint(), base + tc.want);
    }
  }
  EXPECT_EQ(other.requests().size(), 0u) << "nothing is sent to a foreign endpoint";
}

TEST(SSEClient, NoEndpointInTimeOrAStreamEndingFirst) {
  FakeHttpServer silent([](const RecordedRequest&, ResponseWriter& w) {
    SseWriter sse(w);
    sse.Start();
    w.WaitClientClose();
  });
  SseOptions opts;
  opts.endpoint_wait = std::chrono::milliseconds(1);
  SSEClient c(silent.URL("/sse"), {}, opts);
  Status st = c.Initialize(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "timeout waiting for SSE endpoint event");
  EXPECT_TRUE(c.Close());

  FakeHttpServer ends([](const RecordedRequest&, ResponseWriter& w) {
    SseWriter sse(w);
    sse.Start();
    sse.End();
  });
  SSEClient d(ends.URL("/sse"), {});
  Status st2 = d.Initialize(Context::Background());
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().text(), "SSE stream closed without sending endpoint");
}

// The reply to a call whose text is `size` bytes of "z", as one event-stream event.
std::string BigReply(const std::string& body, size_t size) {
  Json reply = {{"jsonrpc", "2.0"}, {"id", IdOf(body)}, {"result", {{"content", Json::array({Json{{"type", "text"}, {"text", std::string(size, 'z')}}})}}}};
  return base::DumpJson(reply);
}

TEST(SSEClient, ALargeReplyOnTheClassicStreamReachesItsCallAndAnOverlongOneFailsOnlyThatCall) {
  struct Case {
    size_t bound, size;
    bool fits;
  };
  for (const Case tc : {Case{kMaxMessageBytes, 128 * 1024, true}, Case{64 * 1024, 70 * 1024, false}}) {
    ClassicServer server;
    server.reply = [&](const std::string& body) {
      return body.find("tools/call") != std::string::npos ? BigReply(body, tc.size) : ReplyTo(body);
    };
    SseOptions opts;
    opts.max_message_bytes = tc.bound;
    opts.reply_wait = std::chrono::seconds(20);  // only a regression waits for it
    SSEClient c(server.http().URL("/sse"), {}, opts);
    ASSERT_TRUE(c.Initialize(Context::Background()));
    auto r = c.CallTool(Context::Background(), "echo", EchoArgs("x"));
    if (tc.fits) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, std::string(tc.size, 'z'));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "tools/call echo: reply exceeds 65536 bytes");
    }
    // The stream goes on either way.
    EXPECT_TRUE(c.Alive()) << tc.size;
    EXPECT_EQ(c.Failure(), "");
    auto tools = c.ListTools(Context::Background());
    EXPECT_TRUE(tools) << tools.error().text();
  }
}

// What a server that asks the client something during a call sees: the answers to its
// "ping" (carrying the call's own id) and its "elicitation/create" (a text id). The call's
// reply, listing the answers, is due once both came.
struct Asker {
  std::mutex mu;
  std::condition_variable cv;
  Json answers = Json::array();
  // Records the body when it is an answer (a message without a method); true then.
  bool Record(const std::string& body) {
    auto msg = base::ParseJson(body);
    if (!msg || msg->contains("method") || !msg->contains("id")) return false;
    std::lock_guard lock(mu);
    answers.push_back(*msg);
    cv.notify_all();
    return true;
  }
  // The two requests of the server, for a call with this id.
  static std::pair<std::string, std::string> Requests(int64_t id) {
    return {R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})",
            R"({"jsonrpc":"2.0","id":"q-1","method":"elicitation/create","params":{"message":"Which?"}})"};
  }
  std::string Reply(int64_t id) {
    std::lock_guard lock(mu);
    return base::DumpJson(Json{{"jsonrpc", "2.0"}, {"id", id},
                               {"result", {{"content", Json::array({Json{{"type", "text"}, {"text", answers.dump()}}})}}}});
  }
};

const Json kAnswers = Json::parse(R"([{"jsonrpc":"2.0","id":3,"result":{}},)"
                                  R"({"jsonrpc":"2.0","id":"q-1","error":{"code":-32601,"message":"Method not found"}}])");
// The answers in a fixed order: the client may answer the server's two requests at once, so
// the order they arrive in is no part of what is checked.
Json InAnyOrder(Json answers) {
  std::sort(answers.begin(), answers.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
  return answers;
}

TEST(SSEClient, TheServersOwnRequestsOnTheClassicStreamAreAnsweredAndNeverTakenForTheReply) {
  ClassicServer server;
  Asker asker;
  std::atomic<int64_t> call_id{0};
  server.reply = [&](const std::string& body) {
    if (asker.Record(body)) return std::string();
    if (body.find("tools/call") == std::string::npos) return ReplyTo(body);
    call_id = IdOf(body);
    auto [ping, ask] = Asker::Requests(call_id);
    server.Push(ping);
    return ask;
  };
  SseOptions opts;
  opts.reply_wait = std::chrono::seconds(20);  // only a regression waits for it
  SSEClient c(server.http().URL("/sse"), {}, opts);
  ASSERT_TRUE(c.Initialize(Context::Background()));
  ASSERT_TRUE(c.ListTools(Context::Background()));
  Result<Json> r = Json();
  std::thread t([&] { r = c.CallTool(Context::Background(), "ask", Json::object()); });
  {
    std::unique_lock lock(asker.mu);
    asker.cv.wait(lock, [&] { return asker.answers.size() == 2; });
  }
  server.Push(asker.Reply(call_id));
  t.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(InAnyOrder(Json::parse(r->get<std::string>())), InAnyOrder(kAnswers));
  // The answers went where requests go.
  int answers = 0;
  for (const auto& post : Posts(server.http())) {
    if (post.body.find("\"method\"") != std::string::npos) continue;
    ++answers;
    EXPECT_EQ(post.target, "/messages?session=1");
  }
  EXPECT_EQ(answers, 2);
}

TEST(SSEClient, AStreamableReplyIsUsedAsItComesWhileTheServerAsksAndKeepsTheStreamOpen) {
  Asker asker;
  FakeHttpServer server([&](const RecordedRequest& req, ResponseWriter& w) {
    if (asker.Record(req.body)) return (void)w.Respond(202, "");
    if (req.body.find("tools/call") == std::string::npos) {
      const std::string reply = ReplyTo(req.body);
      if (reply.empty()) return (void)w.Respond(202, "");
      return (void)w.Respond(200, reply, {{"Content-Type", "application/json"}});
    }
    const int64_t id = IdOf(req.body);
    SseWriter sse(w);
    sse.Start();
    auto [ping, ask] = Asker::Requests(id);
    sse.Event("message", ping);
    sse.Event("message", ask);
    {
      std::unique_lock lock(asker.mu);
      if (!asker.cv.wait_for(lock, std::chrono::seconds(30), [&] { return asker.answers.size() == 2; })) return;
    }
    // The answers, then 128 KiB of text, on a stream that stays open after the reply.
    Json got = Json::parse(asker.Reply(id));
    std::string text = got["result"]["content"][0]["text"].get<std::string>() + std::string(128 * 1024, 'z');
    got["result"]["content"][0]["text"] = text;
    sse.Event("message", base::DumpJson(got));
    w.WaitClientClose();
  });
  SseOptions opts;
  opts.post_timeout = std::chrono::seconds(20);  // only a regression waits for it
  SSEClient c(server.URL("/mcp"), {}, opts);
  ASSERT_TRUE(c.Initialize(Context::Background()));
  ASSERT_TRUE(c.ListTools(Context::Background()));
  auto r = c.CallTool(Context::Background(), "ask", Json::object());
  ASSERT_TRUE(r) << r.error().text();
  const std::string text = r->get<std::string>();
  ASSERT_TRUE(text.ends_with(std::string(128 * 1024, 'z')));
  EXPECT_EQ(InAnyOrder(Json::parse(text.substr(0, text.size() - 128 * 1024))), InAnyOrder(kAnswers));
}

TEST(SSEClient, OnceTheClassicStreamEndedCallsFailAtOnceAndTheCauseIsKept) {
  // The server holds the call's POST open and ends its stream.
  ClassicServer server;
  server.hold = [](const std::string& body) { return body.find("tools/call") != std::string::npos; };
  server.reply = [](const std::string& body) {
    if (body.find("tools/call") != std::string::npos) return std::string(testing::ClassicSSEServer::kEnd);
    return ReplyTo(body);
  };
  SseOptions opts;
  opts.post_timeout = std::chrono::seconds(20);  // only a regression waits for it
  SSEClient c(server.http().URL("/sse"), {}, opts);
  ASSERT_TRUE(c.Initialize(Context::Background()));
  EXPECT_EQ(c.Failure(), "");
  // The POST in flight gives up with the stream.
  auto r = c.CallTool(Context::Background(), "echo", EchoArgs("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "tools/call echo: SSE stream closed");
  // A later call is not even sent.
  const size_t posts = Posts(server.http()).size();
  auto later = c.CallTool(Context::Background(), "echo", EchoArgs("y"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "tools/call echo: SSE stream closed");
  EXPECT_EQ(Posts(server.http()).size(), posts);
  EXPECT_FALSE(c.Alive());
  EXPECT_EQ(c.Failure(), "SSE stream closed: EOF");
  // Our own Close is no failure to report.
  ClassicServer other;
  SSEClient d(other.http().URL("/sse"), {});
  ASSERT_TRUE(d.Initialize(Context::Background()));
  EXPECT_TRUE(d.Close());
  EXPECT_EQ(d.Failure(), "");
}

TEST(SSEClient, AnUnreadableReplyOnTheClassicStreamFailsItsCallAtOnce) {
  ClassicServer server;
  server.reply = [](const std::string& body) {
    return body.find("tools/call") != std::string::npos ? Nested(IdOf(body), 600) : ReplyTo(body);
  };
  SseOptions opts;
  opts.reply_wait = std::chrono::seconds(30);  // only a regression waits for it
  SSEClient c(server.http().URL("/sse"), {}, opts);
  ASSERT_TRUE(c.Initialize(Context::Background()));
  auto r = c.CallTool(Context::Background(), "echo", EchoArgs("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("tools/call echo: unreadable reply: ")) << r.error().text();
  EXPECT_NE(r.error().text().find(R"("{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":[[[)"), std::string::npos) << r.error().text();
  // The stream goes on: the next call is answered.
  auto tools = c.ListTools(Context::Background());
  EXPECT_TRUE(tools) << tools.error().text();
}

// Replies for ids no call can have, each as one message.
const std::vector<std::string> kStrayReplies = {
    R"({"jsonrpc":"2.0","id":18446744073709551621,"result":{}})",
    R"({"jsonrpc":"2.0","id":-9223372036854775808,"result":{}})",
    R"({"jsonrpc":"2.0","id":1e300,"result":{}})",
    R"({"jsonrpc":"2.0","id":"3","result":{}})",
};
// The normal reply inside a batch array, after a notification.
std::string BatchedReply(const std::string& body) {
  return R"([{"jsonrpc":"2.0","method":"notifications/message","params":{}},)" + ReplyTo(body) + "]";
}

TEST(SSEClient, StrayRepliesArePassedOverAndABatchedReplyIsReadInEveryForm) {
  // Streamable HTTP: in a POST's event stream, or as its JSON body.
  FakeHttpServer server([&](const RecordedRequest& req, ResponseWriter& w) {
    if (req.method == "GET") return (void)w.Respond(405, "");
    const std::string reply = ReplyTo(req.body);
    if (reply.empty()) return (void)w.Respond(202, "");
    if (req.body.find("\"json\"") != std::string::npos) {
      return (void)w.Respond(200, BatchedReply(req.body), {{"Content-Type", "application/json"}});
    }
    if (req.body.find("tools/call") == std::string::npos) {
      return (void)w.Respond(200, reply, {{"Content-Type", "application/json"}});
    }
    SseWriter sse(w);
    sse.Start();
    for (const std::string& stray : kStrayReplies) sse.Event("message", stray);
    sse.Event("message", BatchedReply(req.body));
    sse.End();
  });
  SseOptions opts;
  opts.reply_wait = std::chrono::seconds(20);  // only a regression waits for it
  SSEClient streamable(server.URL("/mcp"), {}, opts);
  ASSERT_TRUE(streamable.Initialize(Context::Background()));
  for (const std::string form : {"stream", "json"}) {
    auto r = streamable.CallTool(Context::Background(), "echo", EchoArgs(form));
    ASSERT_TRUE(r) << form << ": " << r.error().text();
    EXPECT_EQ(*r, "echo " + form);
  }

  // Classic SSE: on the stream.
  ClassicServer classic;
  classic.reply = [&](const std::string& body) {
    if (body.find("tools/call") == std::string::npos) return ReplyTo(body);
    for (const std::string& stray : kStrayReplies) classic.Push(stray);
    return BatchedReply(body);
  };
  SSEClient c(classic.http().URL("/sse"), {}, opts);
  ASSERT_TRUE(c.Initialize(Context::Background()));
  auto r = c.CallTool(Context::Background(), "echo", EchoArgs("classic"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "echo classic");
}

TEST(SSEClient, CloseEndsAWaitingRequest) {
  ClassicServer server;
  server.reply = [](const std::string& body) { return body.find("tools/call") != std::string::npos ? "" : ReplyTo(body); };
  SSEClient c(server.http().URL("/sse"), {});
  ASSERT_TRUE(c.Initialize(Context::Background()));
  Result<Json> r = Json();
  std::thread t([&] { r = c.CallTool(Context::Background(), "echo", EchoArgs("x")); });
  // The POST is answered 202 at once; the call then waits on the stream.
  while (Posts(server.http()).size() < 3) std::this_thread::yield();
  EXPECT_TRUE(c.Close());
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "tools/call echo: SSE stream closed");
}

// A stopped turn's call, held open by a Streamable HTTP server, is cancelled at the server
// with the id it was sent with, in the session.
TEST(SSEClient, AStoppedCallIsCancelledAtTheServer) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  std::optional<RecordedRequest> notice;
  FakeHttpServer server([&](const RecordedRequest& req, ResponseWriter& w) {
    if (req.method == "GET") return (void)w.Respond(405, "");
    if (req.body.find("notifications/cancelled") != std::string::npos) {
      std::lock_guard lock(mu);
      notice = req;
      cv.notify_all();
      return (void)w.Respond(202, "");
    }
    if (req.body.find("tools/call") != std::string::npos) {
      {
        std::lock_guard lock(mu);
        held = true;
        cv.notify_all();
      }
      w.WaitClientClose();
      return;
    }
    const std::string reply = ReplyTo(req.body);
    if (reply.empty()) return (void)w.Respond(202, "");
    w.Respond(200, reply, {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s-9"}});
  });
  SSEClient c(server.URL("/mcp"), {});
  ASSERT_TRUE(c.Initialize(Context::Background()));
  auto [turn, stop] = Context::Background().WithCancel();
  Result<Json> r = Json();
  std::thread t([&, turn = turn] { r = c.CallTool(turn, "echo", EchoArgs("x")); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held; });
  }
  stop();
  t.join();
  ASSERT_FALSE(r);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return notice.has_value(); }));
  EXPECT_EQ(Json::parse(notice->body),
            Json::parse(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"context canceled"}})"));
  EXPECT_EQ(notice->Header("Mcp-Session-Id"), "s-9");
}

}  // namespace
}  // namespace kelvanto::mcp
