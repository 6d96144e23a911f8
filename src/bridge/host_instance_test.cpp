// One program per data folder, through the real programs: a second kelvanto-host or a window
// program started on a folder a host holds refuses at once, says who holds it, ends with a
// failure and touches nothing of the running host's work; once the holder is gone (even by
// kill -9) the next start sweeps what it left as before.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/chat_turn_test_util.h"
#include "base/files.h"
#include "bridge/test_bridge_client.h"
#include "chat/layout.h"
#include "tests/support/temp_home.h"

namespace kelvanto::bridge {
namespace {

using base::Json;
using kelvanto::testing::BridgeClient;
using kelvanto::testing::FakeOpenAIServer;
using kelvanto::testing::HostProcess;
using kelvanto::testing::OpenAIReply;
namespace fs = std::filesystem;

// The desktop program: KV_WINDOW_PROGRAM (ctest sets it), else next to kelvanto-host.
std::string WindowProgramPath() {
  if (const char* env = std::getenv("KV_WINDOW_PROGRAM")) return env;
  return (fs::path(kelvanto::testing::HostProgramPath()).parent_path() / "kelvanto").string();
}

struct Ran {
  int status = -1;  // the wait status
  std::string output;  // standard output and error together
};

// Runs `program` in the current environment without the variables named in `drop` and with
// standard input closed; waits for its end.
Ran RunProgram(const std::string& program, const std::vector<std::string>& drop) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool dropped = false;
    for (const std::string& d : drop) dropped = dropped || entry.starts_with(d + "=");
    if (!dropped) env_text.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  int out[2];
  Ran ran;
  if (::pipe(out) != 0) return ran;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::close(STDIN_FILENO);
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) ran.output.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  if (pid > 0) ::waitpid(pid, &ran.status, 0);
  return ran;
}

class HostInstanceTest : public ::testing::Test {
 protected:
  HostInstanceTest() { user_ = kelvanto::testing::SetUpHome(app::testing::FakeServerConfig(server_, "sk-test")); }

  fs::path SessionDir() const { return chat::BotSessionDirForUser(user_, bot_, session_); }

  kelvanto::testing::TempHome home_;
  FakeOpenAIServer server_{"sk-test"};
  std::string user_, bot_, session_;
};

// Host A answers a turn the model holds and copies a file for a checkpoint; a second host and
// the window program start on the same folder meanwhile. Both refuse and name A; A's turn, its
// stream state and its copy are as A left them, and A's answer is the only one. After A is
// killed, the next start takes the folder and sweeps the copy as a crash's leftover.
TEST_F(HostInstanceTest, ASecondProgramOnTheFolderRefusesAndTouchesNothingOfTheFirst) {
  auto first = std::make_unique<HostProcess>();
  ASSERT_TRUE(first->ok()) << first->line();
  BridgeClient client;
  ASSERT_EQ(client.Connect(first->port(), first->Bridge(), std::nullopt), 101);
  bot_ = client.Result("CreateBot", Json::array({Json{{"name", "Helper"}}}))["id"];
  session_ = client.Result("CreateChatSession", Json::array({Json{{"bot_id", bot_}}}))["id"];

  server_.Hold();
  server_.Enqueue(OpenAIReply().Content("真正的回答"));
  server_.Enqueue(app::testing::SummaryReply("问", "一问一答", ""));
  client.Call(100, "SendChatStream", Json::array({"问一下", "", bot_, session_, Json::array()}));
  server_.WaitInFlight(1);
  const fs::path copy = SessionDir() / "code-agent" / "staging" / "copy-in-progress";
  ASSERT_TRUE(base::MkdirAll(copy.parent_path()));
  ASSERT_TRUE(base::WriteFile(copy, "the user's uncommitted line\n"));
  // A's heartbeat rewrites the file meanwhile: what must hold is that A's turn owns it.
  const fs::path state_file = SessionDir() / "stream_state.json";
  auto owned_by_first = [&] {
    const Json state = base::ParseJson(base::ReadFile(state_file).value_or("null")).value_or(Json());
    return state.is_object() && state.value("status", "") == "running" &&
           state.value("owner_pid", int64_t{0}) == first->pid() && !state.contains("last_error");
  };
  ASSERT_TRUE(owned_by_first()) << base::ReadFile(state_file).value_or("");

  const std::string holder = "in use by kelvanto-host (pid " + std::to_string(first->pid()) + ")";
  {
    HostProcess second(/*with_stderr=*/true);
    if (second.ok()) {
      ADD_FAILURE() << "a second host serves on the folder: " << second.line();
      second.Stop(SIGKILL);
    } else {
      const std::string said = second.line() + "\n" + second.RestOfOutput();
      const int status = second.Stop(SIGKILL);
      ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << said;
      EXPECT_EQ(WEXITSTATUS(status), 1) << said;
      EXPECT_NE(said.find(holder), std::string::npos) << said;
    }
  }
  {
    const Ran window = RunProgram(WindowProgramPath(), {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(WIFEXITED(window.status)) << window.status << "\n" << window.output;
    EXPECT_EQ(WEXITSTATUS(window.status), 1) << window.output;
    EXPECT_NE(window.output.find(holder), std::string::npos) << window.output;
  }
  EXPECT_TRUE(owned_by_first()) << base::ReadFile(state_file).value_or("");
  EXPECT_TRUE(fs::exists(copy));

  server_.Release();
  bool ended = false;
  while (auto frame = client.Read()) {
    if (frame->value("event", "") == "chat:stream-end") {
      ended = true;
      break;
    }
  }
  ASSERT_TRUE(ended);
  Json messages = client.Result("LoadChatMessages", Json::array({bot_, session_}));
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  EXPECT_EQ(messages[1]["content"], "真正的回答");

  // The ordinary case: a killed holder lets go of the folder, and the next start sweeps.
  ASSERT_TRUE(WIFSIGNALED(first->Stop(SIGKILL)));
  first.reset();
  HostProcess next;
  ASSERT_TRUE(next.ok()) << next.line();
  EXPECT_FALSE(fs::exists(copy));
}

// A window program that cannot open its window (no display here) reports the failure in its
// exit status, not success.
TEST_F(HostInstanceTest, AWindowProgramThatCannotRunItsWindowEndsWithAFailure) {
  const Ran window = RunProgram(WindowProgramPath(), {"DISPLAY", "WAYLAND_DISPLAY"});
  ASSERT_TRUE(WIFEXITED(window.status)) << window.status << "\n" << window.output;
  EXPECT_NE(WEXITSTATUS(window.status), 0) << window.output;
  EXPECT_NE(window.output.find("Error: "), std::string::npos) << window.output;
  // It held the folder only while it ran.
  HostProcess host;
  EXPECT_TRUE(host.ok()) << host.line();
}

}  // namespace
}  // namespace kelvanto::bridge
