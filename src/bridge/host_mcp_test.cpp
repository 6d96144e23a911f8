// MCP servers through the real kelvanto-host: what a hosted server's address carries stays out
// of the log, a server that answers with a web page fails its test with that page, and what a
// stdio server leaves behind goes with the host.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "bridge/test_bridge_client.h"
#include "executil/process_tree.h"
#include "tests/support/classic_sse_server.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_home.h"

namespace kelvanto::bridge {
namespace {

using base::Json;
using kelvanto::testing::BridgeClient;
using kelvanto::testing::ClassicSSEServer;
using kelvanto::testing::FakeHttpServer;
using kelvanto::testing::HostProcess;
using kelvanto::testing::RecordedRequest;
using kelvanto::testing::ResponseWriter;

// Every log file of the folder, one after another.
std::string ReadLogs(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

// The result of a call, or {"error": text}.
Json Call(BridgeClient& client, std::string_view method, const Json& args) {
  Json frame = client.Ask(method, args);
  if (!frame.is_object()) return Json();
  if (frame.contains("error")) return Json{{"error", frame["error"]}};
  return frame["result"];
}

// A hosted classic SSE server: the event stream announces an endpoint that carries a session
// key, replies go out on the stream, and the stream ends after the tool list, as when a proxy
// drops an idle connection.
class DroppingSSEServer : public ClassicSSEServer {
 public:
  DroppingSSEServer() {
    endpoint = "/messages?sessionKey=sk-sess-51d0e";
    reply = [this](const std::string& text) {
      auto body = base::ParseJson(text);
      if (!body || !body->contains("id")) return std::string();
      Json reply = {{"jsonrpc", "2.0"}, {"id", (*body)["id"]}, {"result", Json::object()}};
      const bool last = (*body)["method"] == "tools/list";
      if (last) reply["result"] = Json::parse(R"({"tools":[{"name":"lookup"}]})");
      Push(base::DumpJson(reply));
      if (last) Push(std::string(kEnd));
      return std::string();
    };
  }
};

TEST(HostMcp, AHostedServersKeysStayOutOfTheLogWhenItsStreamDrops) {
  testing::TempHome home;
  kelvanto::testing::SetUpHome();
  DroppingSSEServer server;
  const std::string key = "ak-live-93f1c7";
  std::string console, log_dir, row;
  {
    testing::StderrCapture capture;  // the host's console
    HostProcess host;
    ASSERT_TRUE(host.ok()) << host.line();
    BridgeClient client;
    ASSERT_EQ(client.Connect(host.port(), host.Bridge(), std::nullopt), 101);
    const Json servers = {{"hosted", {{"transport", "sse"}, {"url", server.URL("/sse?apiKey=" + key)}, {"enabled", true}}}};
    ASSERT_EQ(Call(client, "SaveMcpConfig", Json::array({servers})), Json()) << "saved";
    ASSERT_EQ(Call(client, "StartMcpServerByName", Json::array({"hosted"})), Json()) << "started";
    // The row turns to "error" once the host has seen the stream end (and logged it).
    for (int i = 0; i < 400 && row.empty(); ++i) {
      for (const Json& r : Call(client, "GetMcpStatus", Json::array())) {
        if (r.value("name", "") == "hosted" && r.value("status", "") == "error") row = r.dump();
      }
      if (row.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    log_dir = Call(client, "GetLogPath", Json::array()).get<std::string>();
    client.Close();
    EXPECT_TRUE(WIFEXITED(host.Stop(SIGTERM)));
    console = capture.Text() + host.RestOfOutput();
  }
  ASSERT_FALSE(row.empty()) << "the stream's end was never seen";
  const std::string log = ReadLogs(log_dir);
  ASSERT_NE(log.find("MCP SSE stream ended"), std::string::npos) << log;
  for (const std::string& secret : {key, std::string("sk-sess-51d0e")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
    EXPECT_EQ(console.find(secret), std::string::npos) << secret << " on the console:\n" << console;
    EXPECT_EQ(row.find(secret), std::string::npos) << row;
  }
}

TEST(HostMcp, AServerAnsweringWithAWebPageFailsItsTestWithThatPage) {
  testing::TempHome home;
  kelvanto::testing::SetUpHome();
  // The page names the address it was asked for, key included.
  FakeHttpServer login([](const RecordedRequest& req, ResponseWriter& w) {
    w.Respond(200, "<!doctype html><title>Sign in</title><form action=/login?next=" + req.target + ">",
              {{"Content-Type", "text/html"}});
  });
  HostProcess host;
  ASSERT_TRUE(host.ok()) << host.line();
  BridgeClient client;
  ASSERT_EQ(client.Connect(host.port(), host.Bridge(), std::nullopt), 101);
  const Json cfg = {{"transport", "sse"}, {"url", login.URL("/mcp?apiKey=ak-4d5e6f")}, {"enabled", true}};
  const Json result = Call(client, "TestMcpServer", Json::array({"web", cfg}));
  const std::string error = result.value("error", "");
  EXPECT_NE(error.find(R"(POST 200 without a JSON-RPC reply (Content-Type "text/html"): "<!doctype html><title>Sign in</title>)"
                       R"(<form action=/login?next=/mcp?apiKey=xxxxx>")"),
            std::string::npos)
      << result;
  EXPECT_EQ(error.find("timeout"), std::string::npos) << result;
  EXPECT_EQ(error.find("ak-4d5e6f"), std::string::npos) << result;
  EXPECT_TRUE(WIFEXITED(host.Stop(SIGTERM)));
}

// Answers "initialize" and "tools/list" with one tool; ends with its input.
constexpr const char* kStdioServer = R"PY(
import json, sys
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m:
        continue
    r = {"jsonrpc": "2.0", "id": m["id"], "result": {}}
    if m["method"] == "tools/list":
        r["result"] = {"tools": [{"name": "noop"}]}
    print(json.dumps(r), flush=True)
)PY";

TEST(HostMcp, WhatAStdioServerLeftWithoutItsEnvironmentEndsWithTheHost) {
  testing::TempHome home;
  kelvanto::testing::SetUpHome();
  const std::string pid_file = (home.root() / "daemon.pid").string();
  // A daemon in a session of its own, its environment cleared and its parent gone at once:
  // neither its session, nor a marker, nor a parent link leads to it.
  const Json servers = {
      {"local",
       {{"command", "sh"},
        {"args", Json::array({"-c", "(env -i setsid sleep 300 & echo $! > \"$1\"); exec python3 -c \"$0\"",
                              kStdioServer, pid_file})},
        {"enabled", true}}}};
  HostProcess host;
  ASSERT_TRUE(host.ok()) << host.line();
  BridgeClient client;
  ASSERT_EQ(client.Connect(host.port(), host.Bridge(), std::nullopt), 101);
  ASSERT_EQ(Call(client, "SaveMcpConfig", Json::array({servers})), Json());
  ASSERT_EQ(Call(client, "StartMcpServerByName", Json::array({"local"})), Json());
  pid_t daemon = 0;
  std::ifstream(pid_file) >> daemon;
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(executil::ProcessAlive(daemon));
  client.Close();
  EXPECT_TRUE(WIFEXITED(host.Stop(SIGTERM)));
  EXPECT_FALSE(executil::ProcessAlive(daemon)) << "the daemon outlived the host";
  if (executil::ProcessAlive(daemon)) ::kill(daemon, SIGKILL);
}

}  // namespace
}  // namespace kelvanto::bridge
