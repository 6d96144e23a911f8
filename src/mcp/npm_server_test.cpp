// The transports and the manager against the protocol's reference test server, installed
// from the npm registry by scripts/setup.sh (tests/mcp-server).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/env.h"
#include "config/codec.h"
#include "executil/executil.h"
#include "mcp/manager.h"
#include "mcp/process_group.h"
#include "mcp/sse_client.h"
#include "mcp/stdio_client.h"
#include "mcp/test_server.h"
#include "mcp/test_util.h"
#include "tests/support/temp_home.h"

namespace kelvanto::mcp {
namespace {

const std::string kServer = KV_MCP_TEST_SERVER;

void RequireServer() {
  if (!std::filesystem::exists(kServer)) GTEST_FAIL() << kServer << " is missing: run scripts/setup.sh";
}

using testutil::EchoArgs;

bool HasTool(const std::vector<ToolSchema>& tools, std::string_view name) {
  return std::any_of(tools.begin(), tools.end(), [&](const ToolSchema& t) { return t.name == name; });
}

TEST(NpmServer, StdioListsToolsAndEchoes) {
  RequireServer();
  auto c = Client::Start("everything", "node", {kServer, "stdio"}, {{"HOME", "/kelvanto/test-home"}});
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE((*c)->Initialize(Context::Background()));
  auto tools = (*c)->ListTools(Context::Background());
  ASSERT_TRUE(tools) << tools.error().text();
  EXPECT_TRUE(HasTool(*tools, "echo"));
  EXPECT_TRUE(HasTool(*tools, "get-env"));
  for (const std::string text : {"hello", "你好，世界"}) {
    auto out = (*c)->CallTool(Context::Background(), "echo", EchoArgs(text));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, "Echo: " + text);
  }
  // The configured HOME replaces the inherited one.
  auto env = (*c)->CallTool(Context::Background(), "get-env", Json::object());
  ASSERT_TRUE(env) << env.error().text();
  auto vars = base::ParseJson(env->get<std::string>());
  ASSERT_TRUE(vars);
  EXPECT_EQ((*vars)["HOME"], "/kelvanto/test-home");
  EXPECT_EQ((*vars)["PATH"], base::CurrentEnv()->Get("PATH").value_or(""));
  EXPECT_TRUE((*c)->Close());
}

// The server in one of its HTTP modes on a free port; ready once it says it listens.
class HttpServer {
 public:
  explicit HttpServer(const std::string& mode) : port_(FreePort()) {
    cmd_.emplace(executil::Command("node", {kServer, mode}));
    cmd_->SetEnv(base::CurrentEnv()->With("PORT", std::to_string(port_)).Entries());
    auto said = [this](std::string_view chunk) {
      std::lock_guard lock(mu_);
      said_ += chunk;
      cv_.notify_all();
    };
    cmd_->SetStderr(executil::Stream::Writer(said));
    cmd_->SetStdout(executil::Stream::Writer(said));
    Status st = cmd_->Start();
    EXPECT_TRUE(st) << st.error().text();
    std::unique_lock lock(mu_);
    const std::string ready = "port " + std::to_string(port_);
    cv_.wait(lock, [&] { return said_.find(ready) != std::string::npos || said_.find("Error") != std::string::npos; });
    EXPECT_NE(said_.find(ready), std::string::npos) << said_;
  }
  ~HttpServer() {
    (void)cmd_->Stop(std::chrono::seconds(2));
    (void)cmd_->Wait();
  }
  std::string URL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  // What the server said once it said `text`, or after 30 s (the bound only turns a hang into
  // a failure): what the client does in the background reaches the server when it will.
  std::string SaidOnce(std::string_view text) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return said_.find(text) != std::string::npos; });
    return said_;
  }

 private:
  static int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }
  int port_;
  std::optional<executil::Cmd> cmd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string said_;
};

TEST(NpmServer, ClassicSSE) {
  RequireServer();
  HttpServer server("sse");
  SSEClient c(server.URL("/sse"), {});
  ASSERT_TRUE(c.Initialize(Context::Background()));
  EXPECT_TRUE(c.endpoint().starts_with(server.URL("/message?sessionId="))) << c.endpoint();
  auto tools = c.ListTools(Context::Background());
  ASSERT_TRUE(tools) << tools.error().text();
  EXPECT_TRUE(HasTool(*tools, "echo"));
  auto out = c.CallTool(Context::Background(), "echo", EchoArgs("经典"));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "Echo: 经典");
  EXPECT_TRUE(c.Close());
}

TEST(NpmServer, StreamableHTTPReusesTheSession) {
  RequireServer();
  HttpServer server("streamableHttp");
  SSEClient c(server.URL("/mcp/"), {});
  ASSERT_TRUE(c.Initialize(Context::Background()));
  EXPECT_EQ(c.endpoint(), server.URL("/mcp"));
  // The server refuses POSTs after "initialize" that lack its session id.
  auto tools = c.ListTools(Context::Background());
  ASSERT_TRUE(tools) << tools.error().text();
  EXPECT_TRUE(HasTool(*tools, "echo"));
  for (int i = 0; i < 3; ++i) {
    auto out = c.CallTool(Context::Background(), "echo", EchoArgs("s" + std::to_string(i)));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, "Echo: s" + std::to_string(i));
  }
  // The session's own event stream is asked for in the background (it is where the server
  // sends what belongs to no call); the server took it without complaint.
  const std::string said = server.SaidOnce("Received MCP GET request");
  EXPECT_NE(said.find("Received MCP GET request"), std::string::npos) << said;
  EXPECT_EQ(said.find("Conflict"), std::string::npos) << said;
  EXPECT_EQ(said.find("Bad Request"), std::string::npos) << said;
}

// The background sleep stays in the server's group after the shell became node; its group
// id is the shell's pid, which it writes down first.
config::McpServerConfig ShellWrapped(const std::filesystem::path& pid_file) {
  config::McpServerConfig cfg;
  cfg.command = "sh";
  cfg.args = {"-c", "echo $$ > \"$1\"; sleep 3000 & exec node \"$0\" stdio", kServer, pid_file.string()};
  cfg.enabled = true;
  return cfg;
}

pid_t ReadPid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST(NpmServer, NothingOfTheGroupOutlivesStopServerOrTestServer) {
  RequireServer();
  testing::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  {
    Manager m;
    ASSERT_TRUE(m.StartServer(Context::Background(), "wrapped", ShellWrapped(pid_file)));
    const pid_t pgid = ReadPid(pid_file);
    ASSERT_GT(pgid, 0);
    EXPECT_GE(GroupMembers(pgid).size(), 2u) << "node and the background sleep";
    EXPECT_TRUE(m.StopServer("wrapped"));
    EXPECT_TRUE(GroupMembers(pgid).empty());
  }
  std::filesystem::remove(pid_file);
  Json cfg = ShellWrapped(pid_file);
  auto answer = TestServer(Context::Background(), "wrapped", cfg);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ((*answer)["status"], "running");
  EXPECT_TRUE((*answer)["tools"].size() > 0);
  const pid_t pgid = ReadPid(pid_file);
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(GroupMembers(pgid).empty());
}

}  // namespace
}  // namespace kelvanto::mcp
