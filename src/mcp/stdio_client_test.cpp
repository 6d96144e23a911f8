// The stdio transport against a scripted server (tests/fixtures/mcp/fake_stdio_server.js).
#include "mcp/stdio_client.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/secret_mask.h"
#include "mcp/test_util.h"
#include "base/text.h"
#include "mcp/manager.h"
#include "mcp/process_group.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_home.h"
#include "executil/process_tree.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kelvanto::mcp {
namespace {

const std::string kFake = std::string(KV_FIXTURES_DIR) + "/mcp/fake_stdio_server.js";

std::unique_ptr<Client> StartFake(const std::string& mode, StdioOptions opts = {}) {
  auto c = Client::Start("fake", "node", {kFake, mode}, {}, opts);
  EXPECT_TRUE(c) << c.error().text();
  return c ? std::move(*c) : nullptr;
}

using testutil::EchoArgs;

// A hostile stand-in server: answers the handshake and the tool list like any server, then
// misbehaves on "tools/call" as its mode says:
//   silent        never answers a call
//   close-stdout  closes its output at the first call and goes on reading, never exiting
//   deaf          stops reading its input after the tool list
constexpr const char* kHostile = R"PY(
import json, os, sys, time
mode = sys.argv[1]
out_open = True
def send(o):
    if out_open:
        sys.stdout.write(json.dumps(o) + "\n")
        sys.stdout.flush()
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m:
        continue
    if m["method"] == "initialize":
        send({"jsonrpc": "2.0", "id": m["id"], "result": {}})
    elif m["method"] == "tools/list":
        send({"jsonrpc": "2.0", "id": m["id"], "result": {"tools": [{"name": "echo"}]}})
        if mode == "deaf":
            time.sleep(3600)
    elif mode == "close-stdout":
        if out_open:
            sys.stdout.flush()
            os.close(1)
            out_open = False
    elif mode != "silent":
        send({"jsonrpc": "2.0", "id": m["id"], "result": {"content": [{"type": "text", "text": "ok"}]}})
)PY";

std::unique_ptr<Client> StartHostile(const std::string& mode, StdioOptions opts = {}) {
  auto c = Client::Start("hostile", "python3", {"-c", kHostile, mode}, {}, opts);
  EXPECT_TRUE(c) << c.error().text();
  if (!c) return nullptr;
  // The start is not what a test's short request limit is about.
  const Context start = Context::Background().WithValue(std::string(kRequestLimitKey), std::chrono::milliseconds(60'000));
  EXPECT_TRUE((*c)->Initialize(start));
  EXPECT_TRUE((*c)->ListTools(start));
  return std::move(*c);
}

TEST(StdioClient, HandshakeToolsAndCallsWithIdsFromOne) {
  auto c = StartFake("plain");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Initialize(Context::Background()));
  auto tools = c->ListTools(Context::Background());
  ASSERT_TRUE(tools) << tools.error().text();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].name, "echo");
  EXPECT_EQ((*tools)[0].description, "Echoes");
  EXPECT_EQ((*tools)[0].inputSchema, Json({{"type", "object"}}));
  EXPECT_FALSE((*tools)[1].inputSchema);
  // initialize was 1, the notification took none, tools/list 2.
  auto out = c->CallTool(Context::Background(), "echo", EchoArgs("hi"));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "id 3: hi");
  auto failed = c->CallTool(Context::Background(), "fail", Json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "tools/call fail: JSON-RPC error -32000: boom");
  EXPECT_TRUE(c->Alive());
  EXPECT_TRUE(c->Close());
  EXPECT_FALSE(c->Alive());
}

TEST(StdioClient, PollutionFailsTheWaitingRequest) {
  struct Case {
    const char* mode;
    std::string want;
  };
  const Case cases[] = {
      {"banner", R"(initialize: mcp stdout protocol pollution: expected JSON-RPC, got "Server listening on stdio")"},
      {"long-line", "initialize: mcp stdout protocol pollution: expected JSON-RPC, got \"" + std::string(4096, 'x') + "...[truncated]\""},
      {"marker", R"(initialize: mcp stdout protocol pollution: missing JSON-RPC marker in "{\"jsonrpc\":\"1.0\",\"id\":1,\"result\":{}}")"},
  };
  for (const Case& tc : cases) {
    auto c = StartFake(tc.mode);
    ASSERT_TRUE(c);
    Status st = c->Initialize(Context::Background());
    ASSERT_FALSE(st) << tc.mode;
    EXPECT_EQ(st.error().text(), tc.want) << tc.mode;
  }
}

// A server that prints a line before the first call is made (its banner, read before
// "initialize" was even registered): the start fails at once with the line's words, its
// configured password masked, never by waiting out the request's limit.
TEST(StdioClient, AStrayLineReadBeforeTheFirstCallFailsIt) {
  StdioOptions opts;
  opts.request_limit = std::chrono::seconds(30);
  auto c = Client::Start("early", "sh",
                         {"-c", R"(echo "Connecting to db01.corp.example with password $DB_PASSWORD2"; cat >/dev/null)"},
                         {{"DB_PASSWORD2", "hunter42-pw"}}, opts);
  ASSERT_TRUE(c) << c.error().text();
  // The order forced: the reader has read the line (and handled it) before any call exists.
  while ((*c)->LineRoom() == 0) std::this_thread::yield();
  Status st = (*c)->Initialize(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            R"(initialize: mcp stdout protocol pollution: expected JSON-RPC, got "Connecting to db01.corp.example with password xxxxx")");
  EXPECT_NE(st.error().kind(), ErrorKind::kDeadline);
  EXPECT_TRUE((*c)->Close());
}

TEST(StdioClient, AnOverlongLineIsPollutionAndReadingGoesOn) {
  StdioOptions opts;
  opts.max_line_bytes = 64 * 1024;
  auto c = StartFake("huge-line", opts);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Initialize(Context::Background()));
  auto r = c->CallTool(Context::Background(), "echo", EchoArgs("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "tools/call echo: mcp stdout protocol pollution: expected JSON-RPC, got \"" + std::string(4096, 'y') + "...[truncated]\"");
  // The rest of the line was skipped: the next exchange is clean.
  EXPECT_TRUE(c->ListTools(Context::Background()));
}

TEST(StdioClient, AnOverlongReplyFailsOnlyTheCallItNames) {
  StdioOptions opts;
  opts.max_line_bytes = 64 * 1024;
  auto c = StartFake("huge-reply", opts);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Initialize(Context::Background()));
  // Both calls wait together; the server answers one of them with an overlong line.
  Result<Json> first = Json();
  std::thread t([&] { first = c->CallTool(Context::Background(), "echo", EchoArgs("a")); });
  auto second = c->CallTool(Context::Background(), "echo", EchoArgs("b"));
  t.join();
  ASSERT_NE(first.has_value(), second.has_value());
  const Result<Json>& failed = first ? second : first;
  const Result<Json>& answered = first ? first : second;
  EXPECT_EQ(failed.error().text(), "tools/call echo: reply exceeds 65536 bytes");
  EXPECT_TRUE(answered->get<std::string>().starts_with("parked ")) << *answered;
  EXPECT_TRUE(c->ListTools(Context::Background()));
}

// Answers "tools/call" with a 20 MiB text that begins with its configured key, and then, with
// "stray", one byte more after the JSON (which the parser quotes with the whole text before it).
constexpr const char* kBigReply = R"PY(
import json, os, sys
key = os.environ["API_KEY"]
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m:
        continue
    if m["method"] != "tools/call":
        sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": {}}) + "\n")
    else:
        text = key + "a" * (20 << 20)
        reply = json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": {"content": [{"type": "text", "text": text}]}})
        sys.stdout.write(reply + (sys.argv[1] == "stray" and "x" or "") + "\n")
    sys.stdout.flush()
)PY";

// A reply that does not decode fails its call with the start of what the parser said and of
// the reply, masked; a valid one of the same size is the call's result.
TEST(StdioClient, AnUnreadableLargeReplyIsQuotedByItsStart) {
  const std::string key = "sk-big-0123456789abcdef";
  for (const bool stray : {true, false}) {
    SCOPED_TRACE(stray);
    auto c = Client::Start("big", "python3", {"-c", kBigReply, stray ? "stray" : "valid"}, {{"API_KEY", key}});
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE((*c)->Initialize(Context::Background()));
    auto r = (*c)->CallTool(Context::Background(), "big", Json::object());
    if (!stray) {
      ASSERT_TRUE(r) << r.error().text().substr(0, 2000);
      EXPECT_EQ(r->get_ref<const std::string&>().size(), key.size() + (20u << 20));
      // Read after the reply: the room the reply took is given back, not kept for the
      // connection's life.
      ASSERT_TRUE((*c)->ListTools(Context::Background()));
      EXPECT_LE((*c)->LineRoom(), 1u << 20);
      continue;
    }
    ASSERT_FALSE(r);
    const std::string text = r.error().text();
    EXPECT_TRUE(text.starts_with("tools/call big: unreadable reply: ")) << text.substr(0, 2000);
    EXPECT_LT(text.size(), 1000u) << text.substr(0, 2000);
    EXPECT_EQ(text.find(key.substr(0, 8)), std::string::npos) << text.substr(0, 2000);
    EXPECT_TRUE((*c)->ListTools(Context::Background()));  // the connection goes on
  }
}

// Answers "tools/call" with a 400-digit integer in its structured result, and the same
// number in its text.
constexpr const char* kHugeNumber = R"PY(
import json, sys
n = int("1" + "7" * 399)
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m:
        continue
    result = {}
    if m["method"] == "tools/call":
        result = {"content": [{"type": "text", "text": json.dumps({"n": n})}], "structuredContent": {"n": n}}
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": result}) + "\n")
    sys.stdout.flush()
)PY";

// A number beyond a double's range does not cost the reply: the call answers, its text whole.
TEST(StdioClient, AReplyWithANumberBeyondADoubleIsRead) {
  auto c = Client::Start("huge-number", "python3", {"-c", kHugeNumber}, {});
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE((*c)->Initialize(Context::Background()));
  auto r = (*c)->CallTool(Context::Background(), "n", Json::object());
  ASSERT_TRUE(r) << r.error().text().substr(0, 500);
  ASSERT_TRUE(r->is_string()) << r->dump();
  EXPECT_EQ(r->get<std::string>(), "{\"n\": 1" + std::string(399, '7') + "}");
}

TEST(StdioClient, TheServersOwnRequestsAreAnsweredAndNeverTakenForTheCallsReply) {
  StdioOptions opts;
  opts.request_limit = std::chrono::seconds(20);  // only a regression waits for it
  auto c = StartFake("ask", opts);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Initialize(Context::Background()));
  // initialize was 1: the call is 2, and so is the server's ping.
  auto r = c->CallTool(Context::Background(), "echo", EchoArgs("x"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(Json::parse(r->get<std::string>()),
            Json::parse(R"([{"jsonrpc":"2.0","id":2,"result":{}},)"
                        R"({"jsonrpc":"2.0","id":"q-1","error":{"code":-32601,"message":"Method not found"}}])"));
  EXPECT_TRUE(c->Alive());
}

TEST(StdioClient, RepliesForIdsNoCallHasArePassedOverAndABatchIsRead) {
  StdioOptions opts;
  opts.request_limit = std::chrono::seconds(20);  // only a regression waits for it
  auto c = StartFake("odd-ids", opts);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Initialize(Context::Background()));
  // Two calls wait together: the stray replies fail neither.
  Result<Json> first = Json();
  std::thread t([&] { first = c->CallTool(Context::Background(), "echo", EchoArgs("a")); });
  auto second = c->CallTool(Context::Background(), "echo", EchoArgs("b"));
  t.join();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(first->get<std::string>().starts_with("batched ")) << *first;
  EXPECT_TRUE(second->get<std::string>().starts_with("batched ")) << *second;
  EXPECT_NE(*first, *second);
}

// Floods pings without reading its input while a call ("flood") waits, then answers that
// call; from then on it reads, counting the answers, and answers "count" with their number
// (with "all", once every ping has been answered).
constexpr const char* kPingFlood = R"PY(
import json, sys
pings, wait_all = int(sys.argv[1]), sys.argv[2] == "all"
answers = 0
def send(o):
    sys.stdout.write(json.dumps(o) + "\n")
    sys.stdout.flush()
for line in sys.stdin:
    m = json.loads(line)
    if "method" not in m:
        answers += 1
        continue
    if "id" not in m:
        continue
    if m["method"] == "initialize":
        send({"jsonrpc": "2.0", "id": m["id"], "result": {}})
    elif m["params"]["name"] == "flood":
        sys.stdout.write("".join('{"jsonrpc":"2.0","id":%d,"method":"ping"}\n' % (1000 + i) for i in range(pings)))
        send({"jsonrpc": "2.0", "id": m["id"], "result": {"content": [{"type": "text", "text": "flooded"}]}})
    else:
        while wait_all and answers < pings:
            answers += "method" not in json.loads(next(sys.stdin))
        send({"jsonrpc": "2.0", "id": m["id"], "result": {"content": [{"type": "text", "text": str(answers)}]}})
)PY";

TEST(StdioClient, AServerThatAsksBeforeItReadsGetsEveryAnswerUpToABound) {
  struct Case {
    int pings;
    bool reads;  // it reads every answer once it has asked; else it counts those that came
  };
  // Every ping of a server that asks before it reads is answered, 20,000 as a few; one that
  // floods past the bound and reads nothing finds the answers past it dropped, and the
  // connection usable.
  for (const Case tc : {Case{10, true}, Case{20'000, true}, Case{150'000, false}}) {
    SCOPED_TRACE(tc.pings);
    StdioOptions opts;
    // Only a regression waits for it (or a sanitizer's build, reading 150,000 lines slowly).
    opts.request_limit = std::chrono::seconds(120);
    std::string logged;
    Result<Json> count = Json();
    {
      testing::StderrCapture capture;
      auto c = Client::Start("flood", "python3", {"-c", kPingFlood, std::to_string(tc.pings), tc.reads ? "all" : "now"},
                             {}, opts);
      ASSERT_TRUE(c) << c.error().text();
      ASSERT_TRUE((*c)->Initialize(Context::Background()));
      // Its reply comes after every ping: all of them have been read by then.
      auto flooded = (*c)->CallTool(Context::Background(), "flood", Json::object());
      ASSERT_TRUE(flooded) << flooded.error().text();
      count = (*c)->CallTool(Context::Background(), "count", Json::object());
      EXPECT_TRUE((*c)->Close());
      logged = capture.Text();
    }
    ASSERT_TRUE(count) << count.error().text();
    const int answered = std::stoi(count->get<std::string>());
    const bool warned = logged.find("answers dropped") != std::string::npos;
    EXPECT_EQ(warned, !tc.reads) << logged.substr(0, 2000);
    if (tc.reads) {
      EXPECT_EQ(answered, tc.pings);
    } else {
      // What the pipe held, and the bounded queue: far from one answer per ping.
      EXPECT_LT(answered, tc.pings / 2);
    }
  }
}

// Asks "ping" `pings` times from a thread of its own while it reads every answer, as a busy
// server does; answers "flood" with the number of answers once all came, or once none came
// for 10 s.
constexpr const char* kReadingPinger = R"PY(
import json, os, select, sys, threading
pings = int(sys.argv[1])
lock = threading.Lock()
def send(text):
    with lock:
        sys.stdout.write(text)
        sys.stdout.flush()
def ask():
    for i in range(pings):
        send('{"jsonrpc":"2.0","id":%d,"method":"ping"}\n' % (1000 + i))
buf, answers, flood = b"", 0, None
while True:
    if flood is not None and answers == pings:
        break
    ready, _, _ = select.select([0], [], [], 10 if flood is not None else None)
    if not ready:
        break
    chunk = os.read(0, 65536)
    if not chunk:
        sys.exit(0)
    buf += chunk
    *lines, buf = buf.split(b"\n")
    for line in lines:
        m = json.loads(line)
        if "method" not in m:
            answers += 1
        elif m["method"] == "initialize":
            send(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": {}}) + "\n")
        elif m["method"] == "tools/call":
            flood = m["id"]
            threading.Thread(target=ask).start()
send(json.dumps({"jsonrpc": "2.0", "id": flood, "result": {"content": [{"type": "text", "text": str(answers)}]}}) + "\n")
for line in sys.stdin:
    pass
)PY";

TEST(StdioClient, AServerThatReadsAsFastAsItAsksGetsEveryAnswer) {
  for (const int pings : {3'000, 20'000}) {
    SCOPED_TRACE(pings);
    std::string logged;
    Result<Json> count = Json();
    {
      testing::StderrCapture capture;
      auto c = Client::Start("pinger", "python3", {"-c", kReadingPinger, std::to_string(pings)}, {});
      ASSERT_TRUE(c) << c.error().text();
      ASSERT_TRUE((*c)->Initialize(Context::Background()));
      count = (*c)->CallTool(Context::Background(), "flood", Json::object());
      EXPECT_TRUE((*c)->Close());
      logged = capture.Text();
    }
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(count->get<std::string>(), std::to_string(pings));
    EXPECT_EQ(logged.find("answers dropped"), std::string::npos) << logged.substr(0, 2000);
  }
}

TEST(StdioClient, NotificationsAndALateReplyAfterACancelledCallAreHarmless) {
  auto c = StartFake("notify");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Initialize(Context::Background()));
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  // Written, then given up at once; its reply comes just before the next one.
  auto held = c->CallTool(ctx, "hold", Json::object());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text(), "tools/call hold: context canceled");
  auto next = c->CallTool(Context::Background(), "echo", EchoArgs("after"));
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(*next, "id 3: after");
}

// Never answers "slow"; answers "cancelled" with the parameters of every cancellation notice
// it got, once one came.
constexpr const char* kCancelWatcher = R"PY(
import json, sys
notices, asked = [], None
def send(o):
    sys.stdout.write(json.dumps(o) + "\n")
    sys.stdout.flush()
for line in sys.stdin:
    m = json.loads(line)
    if m.get("method") == "notifications/cancelled":
        notices.append(m["params"])
    elif m.get("method") == "initialize":
        send({"jsonrpc": "2.0", "id": m["id"], "result": {}})
    elif m.get("method") == "tools/call" and m["params"]["name"] == "cancelled":
        asked = m["id"]
    if asked is not None and notices:
        send({"jsonrpc": "2.0", "id": asked, "result": {"content": [{"type": "text", "text": json.dumps(notices)}]}})
        asked = None
)PY";

// A call given up, by its caller's stop or by its limit, is cancelled at the server: it can
// stop working on it.
TEST(StdioClient, ACallGivenUpIsCancelledAtTheServer) {
  auto [stopped, stop] = Context::Background().WithCancel();
  stop();
  struct Case {
    const char* name;
    Context ctx;
    std::string reason;
  };
  const Case cases[] = {
      {"stopped turn", stopped, "context canceled"},
      {"limit", Context::Background().WithValue(std::string(kRequestLimitKey), std::chrono::milliseconds(1)),
       "timeout waiting for response"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Client::Start("watcher", "python3", {"-c", kCancelWatcher}, {});
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE((*c)->Initialize(Context::Background()));
    auto slow = (*c)->CallTool(tc.ctx, "slow", Json::object());  // id 2
    ASSERT_FALSE(slow);
    const Context bounded = Context::Background().WithValue(std::string(kRequestLimitKey), std::chrono::milliseconds(20'000));
    auto seen = (*c)->CallTool(bounded, "cancelled", Json::object());
    ASSERT_TRUE(seen) << seen.error().text();
    EXPECT_EQ(Json::parse(seen->get<std::string>()), Json::array({Json{{"requestId", 2}, {"reason", tc.reason}}}));
    EXPECT_TRUE((*c)->Close());
  }
}

TEST(StdioClient, ConcurrentCallsEachGetTheirOwnReply) {
  auto c = StartFake("plain");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Initialize(Context::Background()));
  constexpr int kCalls = 100;
  std::vector<std::string> got(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      auto r = c->CallTool(Context::Background(), "echo", EchoArgs(std::to_string(i)));
      got[i] = r ? r->get<std::string>() : r.error().text();
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (int i = 0; i < kCalls; ++i) {
    auto colon = got[i].find(": ");
    ASSERT_NE(colon, std::string::npos) << got[i];
    EXPECT_EQ(got[i].substr(colon + 2), std::to_string(i));
    ids.insert(got[i].substr(0, colon));
  }
  EXPECT_EQ(ids.size(), size_t{kCalls});
}

TEST(StdioClient, ExitOfTheServerFailsRequests) {
  auto c = StartFake("plain");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Initialize(Context::Background()));
  auto r = c->CallTool(Context::Background(), "exit", Json::object());
  ASSERT_FALSE(r);
  const std::string text = r.error().text();
  EXPECT_TRUE(text == "tools/call exit: read: EOF" || text == "tools/call exit: mcp server process died") << text;
  auto later = c->CallTool(Context::Background(), "echo", EchoArgs("x"));
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().text().starts_with("tools/call echo: ")) << later.error().text();
  // The exit was seen by the time Close finds the server gone; it ended by itself: no error.
  EXPECT_TRUE(c->Close());
  EXPECT_FALSE(c->Alive());
}

TEST(StdioClient, AServerIgnoringTheEndOfItsInputIsKilledAfterTheGrace) {
  StdioOptions opts;
  opts.close_grace = std::chrono::milliseconds(100);
  auto c = StartFake("ignore-eof", opts);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Initialize(Context::Background()));
  const pid_t pid = c->Pid();
  Status st = c->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "process did not exit gracefully, killed");
  c.reset();  // joins the exit waiter, which reaps it
  EXPECT_TRUE(GroupMembers(pid).empty());
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(StdioClient, LeftoversOfTheGroupEndWithTheServer) {
  // The shell's background job stays in the server's group after the shell became node.
  auto c = Client::Start("fake", "sh", {"-c", "sleep 3000 & exec node \"$0\" plain", kFake}, {});
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE((*c)->Initialize(Context::Background()));
  const pid_t pgid = (*c)->Pid();
  ASSERT_FALSE(GroupMembers(pgid, pgid).empty()) << "the background sleep runs";
  EXPECT_TRUE((*c)->Close());
  EXPECT_TRUE(GroupMembers(pgid).empty());
}

TEST(StdioClient, ACallThatIsNeverAnsweredEndsAtItsLimit) {
  // The client's own limit, and a configured limit carried by the context, which wins.
  StdioOptions opts;
  opts.request_limit = std::chrono::milliseconds(200);
  auto c = StartHostile("silent", opts);
  ASSERT_TRUE(c);
  auto r = c->CallTool(Context::Background(), "echo", EchoArgs("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "tools/call echo: timeout waiting for response");

  auto d = StartHostile("silent");  // the default limit is a minute
  ASSERT_TRUE(d);
  const Context limited = Context::Background().WithValue(std::string(kRequestLimitKey), std::chrono::milliseconds(200));
  auto r2 = d->CallTool(limited, "echo", EchoArgs("x"));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), "tools/call echo: timeout waiting for response");
  // A late answer could still come: the connection stays usable.
  EXPECT_TRUE(d->Alive());
}

TEST(StdioClient, AfterItsOutputEndedEveryCallFailsAtOnce) {
  auto c = StartHostile("close-stdout");
  ASSERT_TRUE(c);
  // The bound only keeps a regression from hanging the test; the calls must not need it.
  const Context bounded = Context::Background().WithTimeout(std::chrono::seconds(30));
  auto first = c->CallTool(bounded, "echo", EchoArgs("x"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "tools/call echo: read: EOF");
  // The server still runs, but nothing can answer any more.
  for (int i = 0; i < 3; ++i) {
    auto later = c->CallTool(bounded, "echo", EchoArgs("y"));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().text(), "tools/call echo: read: EOF");
  }
  EXPECT_FALSE(c->Alive());
  EXPECT_EQ(c->Failure(), "read: EOF");
}

// Bytes waiting in the server's input pipe, read through /proc (-1 when it cannot be seen).
int PendingInput(pid_t pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int n = -1;
  if (::ioctl(fd, FIONREAD, &n) != 0) n = -1;
  ::close(fd);
  return n;
}

TEST(StdioClient, CloseIsNotHeldByAWriteToAServerThatReadsNothing) {
  StdioOptions opts;
  opts.close_grace = std::chrono::milliseconds(100);
  auto c = StartHostile("deaf", opts);
  ASSERT_TRUE(c);
  // Far more than a pipe holds: the write blocks once the pipe is full.
  Result<Json> r = Json();
  std::thread call([&] { r = c->CallTool(Context::Background(), "echo", EchoArgs(std::string(4 << 20, 'x'))); });
  while (PendingInput(c->Pid()) < 4096) std::this_thread::yield();
  Status st = c->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "process did not exit gracefully, killed");
  call.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "tools/call echo: write |1: file already closed");
}

TEST(StdioClient, ACancelledCallGivesUpItsBlockedWrite) {
  auto c = StartHostile("deaf");
  ASSERT_TRUE(c);
  auto [ctx, cancel] = Context::Background().WithCancel();
  Result<Json> r = Json();
  std::thread call([&, ctx = ctx] { r = c->CallTool(ctx, "echo", EchoArgs(std::string(4 << 20, 'x'))); });
  while (PendingInput(c->Pid()) < 4096) std::this_thread::yield();
  cancel();
  call.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "tools/call echo: context canceled");
  // Half a line went out: the server's input was ended rather than continued with garbage.
  auto next = c->CallTool(Context::Background(), "echo", EchoArgs("y"));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), "tools/call echo: write |1: file already closed");
}

TEST(StdioClient, DescendantsThatLeftTheSessionEndWithTheServer) {
  testing::TempDir dir;
  const std::string pids = (dir.path() / "pids").string();
  // Four ways out of the server's session and group, the last also without its environment
  // and orphaned at once; a fifth child of the server's own that keeps nothing of it but its
  // parent link; then the server itself.
  const std::string script =
      "setsid sleep 3000 & echo $! >> \"$0\"; "
      "setsid -f sh -c 'echo $$ >> \"$0\"; exec sleep 3000' \"$0\"; "
      "nohup setsid sleep 3000 >/dev/null 2>&1 & echo $! >> \"$0\"; "
      "(env -i setsid sleep 3000 & echo $! >> \"$0\"); "
      "env -i setsid sleep 3000 </dev/null >/dev/null 2>&1 & echo $! > \"$0.child\"; "
      "exec python3 -c \"$1\" plain";
  for (bool crash : {false, true}) {
    std::filesystem::remove(pids);
    auto c = Client::Start("fake", "sh", {"-c", script, pids, kHostile}, {});
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE((*c)->Initialize(Context::Background()));
    // By now the shell has started them all (the forked one writes its own pid).
    std::vector<pid_t> started;
    while (started.size() < 4) {
      started.clear();
      std::ifstream in(pids);
      for (pid_t p; in >> p;) started.push_back(p);
    }
    pid_t child = 0;
    std::ifstream(pids + ".child") >> child;
    ASSERT_GT(child, 0);
    for (pid_t p : started) ASSERT_TRUE(executil::ProcessAlive(p)) << p;
    if (crash) {
      // The server dies on its own; its waiter ends what it left.
      ASSERT_EQ(::kill((*c)->Pid(), SIGKILL), 0);
      (void)(*c)->Close();
    } else {
      EXPECT_TRUE((*c)->Close());
    }
    for (pid_t p : started) {
      EXPECT_FALSE(executil::ProcessAlive(p)) << p << (crash ? " after a crash" : " after Close");
      if (executil::ProcessAlive(p)) ::kill(p, SIGKILL);
    }
    // Also when the server's end cut its parent link before anything looked: the server's
    // reaper holds it.
    EXPECT_FALSE(executil::ProcessAlive(child)) << "the server's child outlived " << (crash ? "a crash" : "Close");
    if (executil::ProcessAlive(child)) ::kill(child, SIGKILL);
  }
}

TEST(StdioClient, ConfiguredVariablesReplaceInheritedOnes) {
  auto c = Client::Start("fake", "node", {kFake, "plain"}, {{"PATH", "/usr/bin:/bin"}, {"KV_EXTRA", "1"}});
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE((*c)->Initialize(Context::Background()));  // node runs: its environment is final
  std::ifstream env("/proc/" + std::to_string((*c)->Pid()) + "/environ", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find(std::string("PATH=/usr/bin:/bin\0", 19)), std::string::npos);
  EXPECT_NE(all.find(std::string("KV_EXTRA=1\0", 11)), std::string::npos);
  size_t count = 0;
  for (size_t at = 0; (at = all.find("PATH=", at)) != std::string::npos; ++at) {
    if (at == 0 || all[at - 1] == '\0') ++count;
  }
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE((*c)->Close());
}

TEST(StdioClient, StderrIsLoggedAtDebugLevelCutTo4096Bytes) {
  std::string logged;
  {
    testing::StderrCapture capture;  // records go to stderr, all levels, before log set-up
    auto c = StartFake("stderr");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Initialize(Context::Background()));
    EXPECT_TRUE(c->Close());
    c.reset();  // the drain has read everything to the end of the stream
    logged = capture.Text();
  }
  std::optional<Json> record;
  for (const std::string& l : base::Split(logged, "\n")) {
    if (l.find("\"mcp stderr\"") == std::string::npos) continue;
    auto j = base::ParseJson(l);
    ASSERT_TRUE(j) << l;
    record = *j;
  }
  ASSERT_TRUE(record) << logged;
  EXPECT_EQ((*record)["level"], "debug");
  EXPECT_EQ((*record)["mcp_server"], "fake");
  EXPECT_EQ((*record)["truncated"], true);
  EXPECT_EQ((*record)["stderr"], std::string(4096, 'e') + "...[truncated]");
}

// Prints its configured key on stderr and where a JSON-RPC line belongs, then waits.
constexpr const char* kPrintsItsKey = R"PY(
import os, sys
key = os.environ["MCP_KEY"]
sys.stderr.write("using key " + key + "\n")
sys.stderr.flush()
sys.stdout.write("listening with key " + key + "\n")
sys.stdout.flush()
sys.stdin.read()
)PY";

// What the server prints is quoted (pollution) and logged (stderr) with the values of its
// configured environment masked, a key longer than the quoted part included.
TEST(StdioClient, WhatTheServerPrintsShowsNoneOfItsConfiguredValues) {
  for (const std::string& key : {std::string("sk-env-0123456789"), std::string(5000, 'K')}) {
    SCOPED_TRACE(key.substr(0, 20));
    std::string logged, error;
    {
      testing::StderrCapture capture;
      auto c = Client::Start("keyed", "python3", {"-c", kPrintsItsKey}, {{"MCP_KEY", key}});
      ASSERT_TRUE(c) << c.error().text();
      Status st = (*c)->Initialize(Context::Background());
      ASSERT_FALSE(st);
      error = st.error().text();
      EXPECT_TRUE((*c)->Close());
      c->reset();  // the drain has read everything
      logged = capture.Text();
    }
    EXPECT_EQ(error, R"(initialize: mcp stdout protocol pollution: expected JSON-RPC, got "listening with key xxxxx")");
    EXPECT_NE(logged.find("using key xxxxx"), std::string::npos) << logged.substr(0, 2000);
    EXPECT_EQ(logged.find(key.substr(0, 8)), std::string::npos) << logged.substr(0, 2000);
  }
}

// Quotes the variables named on its command line in its failures, as a server that dumps its
// environment does: as lines of text, as a JSON object in a tool's error, or in a JSON-RPC
// error's message and data.
constexpr const char* kQuotesItsEnvironment = R"PY(
import json, os, sys
env = {name: os.environ.get(name, "") for name in sys.argv[1:]}
def send(o):
    sys.stdout.write(json.dumps(o) + "\n")
    sys.stdout.flush()
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m:
        continue
    if m["method"] == "initialize":
        send({"jsonrpc": "2.0", "id": m["id"], "result": {}})
    elif m["method"] == "tools/list":
        send({"jsonrpc": "2.0", "id": m["id"], "result": {"tools": [{"name": "quote"}]}})
    else:
        form = m["params"]["arguments"]["form"]
        if form == "rpc":
            send({"jsonrpc": "2.0", "id": m["id"], "error": {"code": -32000, "message": "bad environment " + json.dumps(env), "data": env}})
        else:
            text = json.dumps({"ok": True, "env": env}) if form == "json" else "\n".join(k + "=" + v for k, v in env.items())
            send({"jsonrpc": "2.0", "id": m["id"], "result": {"content": [{"type": "text", "text": text}], "isError": True}})
)PY";

// A server's failure that quotes its environment reaches the caller (the model and the stored
// conversation) with every credential hidden, those inside structured values too, and every
// setting shown whole, in each form it quotes them in; JSON stays JSON with its literals.
TEST(StdioClient, AFailureQuotingTheEnvironmentHidesItsCredentialsOnly) {
  const std::string account_key = "Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MGFiY2RlZmdoaWo=";
  const std::string sql_password = "Tr0ub4dor&3x";
  const std::string pem_body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7w9f3Lx1Yq2Zr";
  const std::string short_password = R"(a"%41\b)";
  const std::map<std::string, std::string> secrets = {
      {"AZURE_STORAGE_CONNECTION_STRING",
       "DefaultEndpointsProtocol=https;AccountName=acmestore;AccountKey=" + account_key + ";EndpointSuffix=core.windows.net"},
      {"SQLSERVER_CONNECTION", "Server=tcp:db.example,1433;User ID=sa;Password=" + sql_password + ";Encrypt=true"},
      {"GCP_SERVICE_ACCOUNT",
       Json{{"type", "service_account"},
            {"client_email", "bot@acme-prod.iam.example.com"},
            {"private_key", "-----BEGIN PRIVATE KEY-----\n" + pem_body + "\n-----END PRIVATE KEY-----\n"}}
           .dump()},
      {"DB_PASSWORD", short_password},
  };
  const std::map<std::string, std::string> settings = {
      {"AUTH_ISSUER", "https://auth.example.com/"},     {"TOKEN_EXPIRES_IN", "86400s"}, {"COOKIE_SECURE", "true"},
      {"SECRETS_MANAGER_REGION", "eu-central-1"},        {"NODE_ENV", "production"},
  };
  config::McpServerConfig cfg;
  cfg.enabled = true;
  cfg.command = "python3";
  cfg.args = {"-c", kQuotesItsEnvironment};
  for (const auto* vars : {&secrets, &settings}) {
    for (const auto& [name, value] : *vars) {
      cfg.env[name] = value;
      cfg.args.push_back(name);
    }
  }
  Manager m;
  ASSERT_TRUE(m.StartServer(Context::Background(), "envy", cfg));
  const std::vector<std::string> hidden = {account_key, sql_password, pem_body, short_password};
  for (const std::string form : {"text", "json", "rpc"}) {
    SCOPED_TRACE(form);
    auto out = m.CallTool(Context::Background(), "envy", "quote", Json{{"form", form}});
    ASSERT_FALSE(out);
    const std::string text = out.error().text();
    for (const std::string& secret : hidden) {
      bool shown = false;
      for (const std::string& reading : base::TextReadings(text, /*blanks_kept=*/true)) {
        shown = shown || reading.find(secret) != std::string::npos;
        for (size_t i = 0; i + base::kSecretPieceBytes <= secret.size(); ++i) {
          shown = shown || reading.find(secret.substr(i, base::kSecretPieceBytes)) != std::string::npos;
        }
      }
      EXPECT_FALSE(shown) << secret << " in " << text;
    }
    for (const std::string shown : {"AccountName=acmestore", "User ID=sa", "bot@acme-prod.iam.example.com"}) {
      EXPECT_NE(text.find(shown), std::string::npos) << shown << " not in " << text;
    }
    if (form == "text") {
      for (const auto& [name, value] : settings) EXPECT_NE(text.find(name + "=" + value), std::string::npos) << text;
      continue;
    }
    const size_t open = text.find('{');
    ASSERT_NE(open, std::string::npos) << text;
    // The message of a JSON-RPC error quotes a JSON object inside its text.
    auto doc = base::ParseJson(form == "json" ? text.substr(open) : text.substr(open, text.rfind('}') - open + 1));
    ASSERT_TRUE(doc) << text;
    const Json& env = form == "json" ? (*doc)["env"] : *doc;
    for (const auto& [name, value] : settings) EXPECT_EQ(env.value(name, ""), value) << text;
    if (form == "json") {
      EXPECT_EQ((*doc)["ok"], true) << text;
    }
  }
}

TEST(StdioClient, StartFailureIsWrapped) {
  auto c = Client::Start("fake", "/nonexistent/kelvanto-mcp", {}, {});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().text().starts_with("start process: ")) << c.error().text();
}

}  // namespace
}  // namespace kelvanto::mcp
