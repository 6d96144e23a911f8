// The stdio transport against a scripted server (tests/fixtures/mcp/fake_stdio_server.js).
#include "mcp/stdio_client.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <set>
#include <thread>

#include "base/json.h"
#include "mcp/test_util.h"
#include "base/text.h"
#include "mcp/process_group.h"
#include "tests/support/stderr_capture.h"

namespace kelvanto::mcp {
namespace {

const std::string kFake = std::string(KV_FIXTURES_DIR) + "/mcp/fake_stdio_server.js";

std::unique_ptr<Client> StartFake(const std::string& mode, StdioOptions opts = {}) {
  auto c = Client::Start("fake", "node", {kFake, mode}, {}, opts);
  EXPECT_TRUE(c) << c.error().text();
  return c ? std::move(*c) : nullptr;
}

using testutil::EchoArgs;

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

TEST(StdioClient, StartFailureIsWrapped) {
  auto c = Client::Start("fake", "/nonexistent/kelvanto-mcp", {}, {});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().text().starts_with("start process: ")) << c.error().text();
}

}  // namespace
}  // namespace kelvanto::mcp
