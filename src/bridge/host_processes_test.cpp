// What the model's commands and the channel connectors start, through the real kelvanto-host:
// a descendant that left every trace of its command behind (a session of its own, a cleared
// environment, no descriptor of the command's) still ends with the command, with process_stop,
// with a connector's stop, at the latest with a normal shutdown, and also when the host is
// killed; and what the user opens is no command's and outlives them all and the host.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "app/chat_turn_test_util.h"
#include "base/json.h"
#include "bridge/test_bridge_client.h"
#include "executil/process_tree.h"
#include "tests/support/escaped_process.h"
#include "tests/support/temp_home.h"

namespace kelvanto::bridge {
namespace {

using base::Json;
using kelvanto::testing::BridgeClient;
using kelvanto::testing::EscapedPid;
using kelvanto::testing::EscapedSleep;
using kelvanto::testing::HostProcess;
using kelvanto::testing::OpenAIReply;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounded polling: the bound only turns a hang into a failure.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

bool Ended(pid_t pid) { return !executil::ProcessAlive(pid); }

// Reads frames up to the end of the turn's stream; false when the connection ended first.
bool ReadToStreamEnd(BridgeClient& client) {
  while (auto frame = client.Read()) {
    if ((*frame).value("event", "") == "chat:stream-end") return true;
  }
  return false;
}

class HostProcessesTest : public ::testing::Test {
 protected:
  HostProcessesTest() {
    Json cfg = Json::parse(app::testing::FakeServerConfig(server_, "sk-test"));
    for (const char* name : {"stopped", "running"}) {
      const fs::path pid = File(name), ready = File(std::string(name) + ".ready");
      cfg["channelConnectors"][name] = {
          {"command", "sh"},
          {"args", Json::array({"-c", EscapedSleep(pid) + "; touch " + ready.string() + "; exec sleep 301"})}};
    }
    user_ = kelvanto::testing::SetUpHome(cfg.dump());
  }
  ~HostProcessesTest() override {
    // A failed check leaves nothing running for the next test.
    for (pid_t pid : left_) {
      if (pid > 0 && !Ended(pid)) ::kill(pid, SIGKILL);
    }
  }
  fs::path File(const std::string& name) const { return home_.root() / (name + ".pid"); }
  pid_t Watch(pid_t pid) {
    left_.push_back(pid);
    return pid;
  }

  // Connects, makes a bot and a chat session, and sends one message; the bot's id.
  std::string StartTurn(BridgeClient& client, const HostProcess& host) {
    if (client.Connect(host.port(), host.Bridge(), std::nullopt) != 101) return "";
    const std::string bot = client.Result("CreateBot", Json::array({Json{{"name", "Helper"}}}))["id"];
    const std::string session = client.Result("CreateChatSession", Json::array({Json{{"bot_id", bot}}}))["id"];
    client.Result("SendChatStream", Json::array({"运行命令", "", bot, session, Json::array()}));
    return bot;
  }
  // Shell text that writes `text` to the file `name` at once (never seen half written).
  std::string WriteAtOnce(const std::string& text, const std::string& name) const {
    const std::string f = File(name).string();
    return "echo " + text + " > " + f + ".tmp && mv " + f + ".tmp " + f;
  }
  // The pid in File(name) once it is there, watched for the end of the test.
  pid_t WaitPid(const std::string& name) {
    pid_t pid = 0;
    if (!Eventually([&] { return (pid = EscapedPid(File(name))) > 0; })) return 0;
    return Watch(pid);
  }

  kelvanto::testing::TempHome home_;
  kelvanto::testing::FakeOpenAIServer server_{"sk-test"};
  std::string user_;
  std::vector<pid_t> left_;
};

TEST_F(HostProcessesTest, EscapedDescendantsEndWithTheirCommandTheirStopAndTheShutdown) {
  // One tool call per model reply: system_run, two process_starts, and process_stop for the
  // second, named by the processId its start answered.
  server_.SetResponder([this](const nlohmann::ordered_json& body) {
    if (!body.value("stream", false)) return app::testing::SummaryReply("进程", "启动和停止进程", "");
    std::vector<std::string> results;
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == "tool") results.push_back(m.value("content", ""));
    }
    auto call = [](const char* tool, const Json& args) {
      return OpenAIReply().ToolCall(0, "call", tool, args.dump());
    };
    switch (results.size()) {
      case 0:
        return call("system_run", {{"command", EscapedSleep(File("run")) + "; echo ran"}});
      case 1:
        return call("process_start", {{"command", EscapedSleep(File("kept")) + "; exec sleep 302"}});
      case 2:
        return call("process_start", {{"command", EscapedSleep(File("stopped-bg")) + "; exec sleep 303"}});
      case 3: {
        const Json started = Json::parse(results[2], nullptr, false);
        return call("process_stop", {{"processId", started.is_object() ? started.value("processId", "") : ""}});
      }
      default:
        return OpenAIReply().Content("好了");
    }
  });

  HostProcess host;
  ASSERT_TRUE(host.ok()) << host.line();
  BridgeClient client;
  ASSERT_EQ(client.Connect(host.port(), host.Bridge(), std::nullopt), 101);
  const std::string bot = client.Result("CreateBot", Json::array({Json{{"name", "Helper"}}}))["id"];
  const std::string session = client.Result("CreateChatSession", Json::array({Json{{"bot_id", bot}}}))["id"];

  for (const char* name : {"stopped", "running"}) {
    ASSERT_TRUE(client.Result("StartChannelConnectorByName", Json::array({name})).is_null()) << name;
    ASSERT_TRUE(Eventually([&] { return fs::exists(File(std::string(name) + ".ready")); })) << name;
  }
  const pid_t connector_stopped = Watch(EscapedPid(File("stopped")));
  const pid_t connector_running = Watch(EscapedPid(File("running")));
  ASSERT_GT(connector_stopped, 0);
  ASSERT_GT(connector_running, 0);
  ASSERT_TRUE(client.Result("StopChannelConnector", Json::array({"stopped"})).is_null());
  EXPECT_TRUE(Eventually([&] { return Ended(connector_stopped); })) << "a connector's stop left its descendant";

  client.Result("SendChatStream", Json::array({"启动进程", "", bot, session, Json::array()}));
  ASSERT_TRUE(ReadToStreamEnd(client));

  const pid_t run = Watch(EscapedPid(File("run")));
  const pid_t kept = Watch(EscapedPid(File("kept")));
  const pid_t stopped = Watch(EscapedPid(File("stopped-bg")));
  ASSERT_GT(run, 0);
  ASSERT_GT(kept, 0);
  ASSERT_GT(stopped, 0);
  EXPECT_TRUE(Eventually([&] { return Ended(run); })) << "system_run left its descendant";
  EXPECT_TRUE(Eventually([&] { return Ended(stopped); })) << "process_stop left the setsid'd grandchild";
  // What a running background process and a running connector started lives as long as they do.
  EXPECT_FALSE(Ended(kept));
  EXPECT_FALSE(Ended(connector_running));

  const int status = host.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(Ended(kept)) << "a background process's descendant outlived the host";
  EXPECT_TRUE(Ended(connector_running)) << "a connector's descendant outlived the host";
}

// An opener that runs its handler in the foreground, as openers do when the handler is not
// running yet, opened while a command runs: the command's end takes the command's own escaped
// descendant and not the opener; and neither what was opened then nor what was opened later
// ends with the host's quit.
TEST_F(HostProcessesTest, WhatTheUserOpensOutlivesACommandRunningMeanwhileAndTheQuit) {
  const fs::path bin = home_.root() / "bin", go = home_.root() / "go", opened = home_.root() / "opened";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho $$ >> " << opened.string() << "\nexec sleep 300\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  kelvanto::testing::ScopedEnv path{"PATH", bin.string() + ":" + std::getenv("PATH")};
  server_.SetResponder([&](const nlohmann::ordered_json& body) {
    if (!body.value("stream", false)) return app::testing::SummaryReply("命令", "运行命令", "");
    if (body["messages"].back().value("role", "") == "tool") return OpenAIReply().Content("好了");
    const std::string command = EscapedSleep(File("run")) + "; touch " + File("started").string() + "; read x < " +
                                go.string() + "; echo ran";
    return OpenAIReply().ToolCall(0, "call", "system_run", Json{{"command", command}}.dump());
  });

  HostProcess host;
  ASSERT_TRUE(host.ok()) << host.line();
  BridgeClient client;
  const std::string bot = StartTurn(client, host);
  ASSERT_FALSE(bot.empty());
  // Opens through one of the three ways the page has, and waits for the opener's line.
  std::vector<pid_t> openers;
  auto open = [&](const char* method, const std::string& target) {
    EXPECT_TRUE(client.Result(method, Json::array({target})).is_null()) << method;
    const size_t want = openers.size() + 1;
    return Eventually([&] {
      openers.clear();
      std::ifstream in(opened);
      for (std::string line; std::getline(in, line) && !in.eof();) openers.push_back(std::atoi(line.c_str()));
      return openers.size() == want;
    });
  };
  ASSERT_TRUE(Eventually([&] { return fs::exists(File("started")); }));
  const pid_t run = Watch(EscapedPid(File("run")));
  ASSERT_GT(run, 0);
  ASSERT_TRUE(open("OpenURL", "http://127.0.0.1:9/page"));
  const pid_t during = Watch(openers[0]);
  ASSERT_FALSE(Ended(during));

  std::ofstream(go) << "go\n";  // the command ends
  ASSERT_TRUE(ReadToStreamEnd(client));
  EXPECT_TRUE(Ended(run)) << "system_run left its descendant";
  EXPECT_FALSE(Ended(during)) << "the end of a command running meanwhile took what the user opened";

  std::ofstream(home_.root() / "notes.txt") << "notes";
  ASSERT_TRUE(open("OpenFileInOS", (home_.root() / "notes.txt").string()));
  ASSERT_TRUE(open("OpenBotWorkspace", bot));
  for (pid_t pid : openers) Watch(pid);
  const int status = host.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (pid_t pid : openers) EXPECT_FALSE(Ended(pid)) << "the quit took what the user opened";
}

// Answers every request with an empty result.
constexpr const char* kQuietServer = R"PY(
import json, sys
for line in sys.stdin:
    m = json.loads(line)
    if "id" in m:
        print(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": {}}), flush=True)
)PY";

// Killed outright, the host cannot end anything itself: what a running system_run, a
// background process and a stdio MCP server started goes anyway.
TEST_F(HostProcessesTest, WhatCommandsStartedEndsWhenTheHostIsKilled) {
  const fs::path never = home_.root() / "never";
  ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
  server_.SetResponder([&](const nlohmann::ordered_json& body) {
    if (!body.value("stream", false)) return app::testing::SummaryReply("命令", "运行命令", "");
    size_t results = 0;
    for (const auto& m : body["messages"]) results += m.value("role", "") == "tool";
    if (results == 0) {
      return OpenAIReply().ToolCall(
          0, "call", "process_start", Json{{"command", "sleep 301 & " + WriteAtOnce("$!", "bg") + "; exec sleep 302"}}.dump());
    }
    // Runs until the host is gone.
    return OpenAIReply().ToolCall(
        0, "call", "system_run",
        Json{{"command", "sleep 303 & " + WriteAtOnce("$!", "run") + "; read x < " + never.string()}}.dump());
  });

  HostProcess host;
  ASSERT_TRUE(host.ok()) << host.line();
  BridgeClient client;
  const Json servers = {
      {"local",
       {{"command", "sh"},
        {"args", Json::array({"-c", "sleep 304 & " + WriteAtOnce("$!", "mcp") + "; exec python3 -c \"$0\"", kQuietServer})},
        {"enabled", true}}}};
  StartTurn(client, host);
  ASSERT_TRUE(client.Result("SaveMcpConfig", Json::array({servers})).is_null());
  ASSERT_TRUE(client.Result("StartMcpServerByName", Json::array({"local"})).is_null());
  std::vector<pid_t> started;
  for (const char* name : {"bg", "run", "mcp"}) {
    started.push_back(WaitPid(name));
    ASSERT_GT(started.back(), 0) << name;
    ASSERT_FALSE(Ended(started.back())) << name;
  }

  host.Stop(SIGKILL);
  const char* names[] = {"a background process's child", "a running system_run's child", "an MCP server's child"};
  for (size_t i = 0; i < started.size(); ++i) {
    EXPECT_TRUE(Eventually([&] { return Ended(started[i]); })) << names[i] << " outlived the host";
  }
}

}  // namespace
}  // namespace kelvanto::bridge
