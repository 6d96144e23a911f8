// What the model's commands and the channel connectors start, through the real kelvanto-host:
// a descendant that left every trace of its command behind (a session of its own, a cleared
// environment, no descriptor of the command's) still ends with the command, with process_stop,
// with a connector's stop, and at the latest with a normal shutdown.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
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
  bool ended = false;
  while (auto frame = client.Read()) {
    if ((*frame).value("event", "") == "chat:stream-end") {
      ended = true;
      break;
    }
  }
  ASSERT_TRUE(ended);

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

}  // namespace
}  // namespace kelvanto::bridge
