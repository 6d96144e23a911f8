// What a crash of the real kelvanto-host leaves, and what the next start makes of it: a skill
// install's temporary copy is removed, a code turn cut off in a checkpoint copy or in a file's
// write leaves no staging copy behind, its task says "interrupted", the file it was writing is
// listed as changed, and the page is told the turn was cut off.
//
// The code-turn host dies inside the write itself: it runs under a file-size limit that the
// file it copies or writes passes, so the kernel ends it there (SIGXFSZ), as a kill at that
// very step would.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "app/chat_turn_test_util.h"
#include "base/files.h"
#include "bridge/test_bridge_client.h"
#include "chat/layout.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_home.h"

namespace kelvanto::bridge {
namespace {

using base::Json;
using kelvanto::testing::BridgeClient;
using kelvanto::testing::FakeHttpServer;
using kelvanto::testing::FakeOpenAIServer;
using kelvanto::testing::HostProcess;
using kelvanto::testing::OpenAIReply;
namespace fs = std::filesystem;

// The names in a folder, sorted.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class HostCrashRecoveryTest : public ::testing::Test {
 protected:
  HostCrashRecoveryTest() {
    user_ = kelvanto::testing::SetUpHome(app::testing::FakeServerConfig(server_, "sk-test"));
    fs::create_directories(temp_);
    repo_ = home_.root() / "repo";
    fs::create_directories(repo_);
  }

  // Connects; makes the bot (a code bot on the repository when `code`) and a session the
  // first time.
  void Open(HostProcess& host, BridgeClient& client, bool code) {
    ASSERT_TRUE(host.ok()) << host.line();
    ASSERT_EQ(client.Connect(host.port(), host.Bridge(), std::nullopt), 101);
    if (!bot_.empty()) return;
    Json bot = {{"name", "Coder"}};
    if (code) bot.update(Json{{"agentType", "code"}, {"repoPath", repo_.string()}});
    bot_ = client.Result("CreateBot", Json::array({bot}))["id"];
    session_ = client.Result("CreateChatSession", Json::array({Json{{"bot_id", bot_}}}))["id"];
  }
  // A program that runs the host with files limited to 1 MiB (and no core file).
  std::string LimitedHost() {
    const fs::path script = home_.root() / "limited-host.sh";
    EXPECT_TRUE(base::WriteFile(script,
                                "#!/bin/bash\nulimit -c 0\nulimit -f 1024\nexec '" +
                                    kelvanto::testing::HostProgramPath() + "' \"$@\"\n",
                                0755));
    return script.string();
  }
  fs::path SessionDir() const { return chat::BotSessionDirForUser(user_, bot_, session_); }
  Json StoredState() const {
    return base::ParseJson(base::ReadFile(SessionDir() / "code-agent" / "state.json").value_or("null")).value();
  }

  kelvanto::testing::TempHome home_;
  FakeOpenAIServer server_{"sk-test"};
  fs::path temp_ = home_.root() / "tmp";
  kelvanto::testing::ScopedEnv tmpdir_{"TMPDIR", temp_.string()};
  fs::path repo_;
  std::string user_, bot_, session_;
};

// A host killed while an install downloads leaves its folder in the temporary folder; the next
// start removes it, and only it: an install still running elsewhere (it holds its lock), a
// folder of the install's name without its mark, and other programs' files stay, whatever
// their names ("tarsel-*.zip" and "tarsel-install-*" included).
TEST_F(HostCrashRecoveryTest, TheNextStartRemovesWhatAKilledSkillInstallLeft) {
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;
  FakeHttpServer hub([&](const kelvanto::testing::RecordedRequest&, kelvanto::testing::ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "application/zip"}, {"Content-Length", "1000000"}});
    w.Write("PK\x03\x04");
    {
      std::lock_guard lock(mu);
      asked = true;
    }
    cv.notify_all();
    w.WaitClientClose();
  });
  const fs::path running = temp_ / "kelvanto-skill-install-Run123";
  fs::create_directories(running);
  ASSERT_TRUE(base::WriteFile(running / ".kelvanto-skill-install", ""));
  const int held = ::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::vector<std::string> others = {"kelvanto-skill-install-NoMark", "other-program.zip", "tarsel-install-backup",
                                           "tarsel-notes.zip"};
  fs::create_directories(temp_ / "kelvanto-skill-install-NoMark");
  ASSERT_TRUE(base::WriteFile(temp_ / "other-program.zip", "x"));
  fs::create_directories(temp_ / "tarsel-install-backup");
  ASSERT_TRUE(base::WriteFile(temp_ / "tarsel-install-backup" / "keep.txt", "the user's"));
  ASSERT_TRUE(base::WriteFile(temp_ / "tarsel-notes.zip", "the user's"));
  {
    HostProcess host;
    BridgeClient client;
    Open(host, client, false);
    ASSERT_FALSE(HasFatalFailure());
    client.Call(100, "InstallSkill", Json::array({"zip", hub.URL("/pkg.zip"), "", bot_}));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return asked; });
    lock.unlock();
    const int status = host.Stop(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
  }
  std::vector<std::string> left = Names(temp_);
  std::erase_if(left, [&](const std::string& n) {
    return n == running.filename().string() || std::find(others.begin(), others.end(), n) != others.end();
  });
  ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(Names(temp_));
  EXPECT_TRUE(left[0].starts_with("kelvanto-skill-install-")) << left[0];
  const std::vector<std::string> inside = Names(temp_ / left[0]);
  EXPECT_EQ(std::count_if(inside.begin(), inside.end(), [](const std::string& n) { return n.ends_with(".zip"); }), 1)
      << ::testing::PrintToString(inside);

  HostProcess host;
  BridgeClient client;
  Open(host, client, false);
  std::vector<std::string> want = others;
  want.push_back(running.filename().string());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(temp_), want);
  EXPECT_EQ(base::ReadFile(temp_ / "tarsel-install-backup" / "keep.txt").value_or(""), "the user's");
  ::close(held);
}

// Two crashes of a code turn: in the checkpoint's copy of a large file, and in the write of a
// file. Each time the next start leaves no staging copy, marks the task interrupted and puts
// the mark on the page; the file whose write was cut off is listed as changed, and its
// checkpoint holds it.
TEST_F(HostCrashRecoveryTest, ACodeTurnCutOffInACopyOrAWriteIsMarkedInterrupted) {
  ASSERT_TRUE(base::WriteFile(repo_ / "big.txt", std::string(2 << 20, 'b'), 0644));
  ASSERT_TRUE(base::WriteFile(repo_ / "a.txt", "before\n", 0644));
  struct Case {
    std::string name, path, content;
    bool staged;  // the crash came in the checkpoint's copy
  };
  const std::vector<Case> cases = {{"copy", "big.txt", "small\n", true},
                                   {"write", "a.txt", std::string(2 << 20, 'a'), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(OpenAIReply().Content(R"({"intent":"edit","complexity":"low","risk":"low",)"
                                          R"("verificationRequirement":"none","reason":"改文件"})"));
    server_.Enqueue(OpenAIReply().ToolCall(0, "w1", "repo_write", Json{{"path", c.path}, {"content", c.content}}.dump()));
    {
      kelvanto::testing::ScopedEnv limited("KV_HOST_PROGRAM", LimitedHost());
      HostProcess host;
      BridgeClient client;
      Open(host, client, true);
      ASSERT_FALSE(HasFatalFailure());
      client.Call(100, "SendChatStream", Json::array({"改 " + c.path, "", bot_, session_, Json::array()}));
      while (client.Read()) {
      }  // the host ended
      const int status = host.Stop(SIGKILL);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    }
    const fs::path staging = SessionDir() / "code-agent" / "staging";
    EXPECT_EQ(!Names(staging).empty(), c.staged);
    Json state = StoredState();
    EXPECT_EQ(state["status"], c.staged ? "working" : "changed");
    if (!c.staged) {
      EXPECT_EQ(state["changedFiles"], Json::array({c.path})) << state.dump();
      const Json checkpoints = state["checkpoints"];
      ASSERT_FALSE(checkpoints.empty()) << state.dump();
      EXPECT_NE(checkpoints.back().dump().find(c.path), std::string::npos) << checkpoints.dump();
    }

    HostProcess host;
    BridgeClient client;
    Open(host, client, true);
    EXPECT_TRUE(Names(staging).empty()) << ::testing::PrintToString(Names(staging));
    state = client.Result("GetCodeTaskState", Json::array({bot_, session_}));
    EXPECT_EQ(state["status"], "interrupted");
    EXPECT_EQ(state.value("currentPhase", ""), "");
    const Json messages = client.Result("LoadChatMessages", Json::array({bot_, session_}));
    if (messages.size() < 2) {
      ADD_FAILURE() << "no answer after the question: " << messages.dump();
      continue;
    }
    EXPECT_EQ(messages[messages.size() - 2]["content"], "改 " + c.path);
    EXPECT_EQ(messages.back()["role"], "assistant");
    EXPECT_EQ(messages.back()["content"], "[已中断]");
  }
}

}  // namespace
}  // namespace kelvanto::bridge
