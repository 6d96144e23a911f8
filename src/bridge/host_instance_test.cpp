// One program per data folder, through the real programs: a second kelvanto-host or a window
// program started on a folder a host holds refuses at once, says who holds it, ends with a
// failure and touches nothing of the running host's work; once the holder is gone (even by
// kill -9) the next start sweeps what it left as before. A lock file that cannot be opened
// stops a start the same way, as an ordinary user and as root.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/chat_turn_test_util.h"
#include "base/files.h"
#include "bridge/test_bridge_client.h"
#include "chat/layout.h"
#include "config/paths.h"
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

// A user to run a program as: `drop` switches the child to uid and gid before it starts.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  bool drop = false;
};

// The ordinary user of the lock cases: this process's own user when it is not root, else
// "nobody", dropped to in the child. Nothing when root finds no such user.
std::optional<RunAs> OrdinaryUser() {
  if (::geteuid() != 0) return RunAs{::geteuid(), ::getegid(), false};
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr || pw->pw_uid == 0) return std::nullopt;
  return RunAs{pw->pw_uid, pw->pw_gid, true};
}

RunAs ThisUser() { return RunAs{::geteuid(), ::getegid(), false}; }

// One start of `program` as `as`, in the current environment without the variables named in
// `drop`, with standard input closed: reads its output and error streams to its end, or to
// the host's address line (it serves: it keeps running until Stop).
class Launched {
 public:
  Launched(const std::string& program, const RunAs& as, const std::vector<std::string>& drop = {}) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      bool dropped = entry.starts_with("KELVANTO_SECRET_SERVICE=");
      for (const std::string& d : drop) dropped = dropped || entry.starts_with(d + "=");
      if (!dropped) env_text.emplace_back(entry);
    }
    env_text.push_back("KELVANTO_SECRET_SERVICE=kelvanto-test-" + std::to_string(::getpid()));
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string port_flag = "--port", port_zero = "0";
    char* argv[] = {const_cast<char*>(program.c_str()), port_flag.data(), port_zero.data(), nullptr};
    if (!program.ends_with("kelvanto-host")) argv[1] = nullptr;
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::close(STDIN_FILENO);
      if (as.drop && (::setgroups(0, nullptr) != 0 || ::setgid(as.gid) != 0 || ::setuid(as.uid) != 0)) ::_exit(126);
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    if (pid_ < 0) return;
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1) {
      output_.push_back(c);
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      if (line.starts_with("kelvanto-host listening on ")) {
        served_ = true;
        return;
      }
      line.clear();
    }
    Stop(0);
  }
  ~Launched() {
    if (pid_ > 0) Stop(SIGKILL);
    if (out_ >= 0) ::close(out_);
  }
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;

  // Whether it printed the host's address line, and everything it printed up to then (to its
  // end when it did not serve).
  bool served() const { return served_; }
  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }
  // The wait status once it ended (-1 while it still runs).
  int status() const { return status_; }
  bool ExitedWith(int code) const { return status_ != -1 && WIFEXITED(status_) && WEXITSTATUS(status_) == code; }

  // Sends the signal (none: 0) and waits for the end.
  void Stop(int signal) {
    if (pid_ <= 0) return;
    if (signal != 0) ::kill(pid_, signal);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool served_ = false;
  int status_ = -1;
  std::string output_;
};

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
    const Launched window(WindowProgramPath(), ThisUser(), {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_TRUE(window.ExitedWith(1)) << window.status() << "\n" << window.output();
    EXPECT_NE(window.output().find(holder), std::string::npos) << window.output();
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

// Gives the tree to the user `as` switches to (nothing when it does not switch).
void GiveTo(const fs::path& top, const RunAs& as) {
  if (!as.drop) return;
  ASSERT_EQ(::lchown(top.c_str(), as.uid, as.gid), 0) << top;
  if (!fs::is_directory(fs::symlink_status(top))) return;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), as.uid, as.gid), 0) << entry.path();
  }
}

// The two programs as a user the test drops to can start them: copies in a folder every user
// may enter, since the build folder may lie in one only its owner enters (a checkout in a
// `mktemp -d` folder). Removed with this object; the test's own user runs the built ones.
class ProgramsFor {
 public:
  explicit ProgramsFor(const RunAs& as)
      : host_(kelvanto::testing::HostProgramPath()), window_(WindowProgramPath()) {
    if (!as.drop) return;
    char folder[] = "/tmp/kelvanto-programs-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    dir_ = folder;
    const auto everyone = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    std::error_code ec;
    fs::permissions(dir_, everyone, ec);
    for (std::string* program : {&copied_host_, &copied_window_}) {
      const std::string& from = program == &copied_host_ ? host_ : window_;
      const fs::path to = dir_ / fs::path(from).filename();
      if (fs::copy_file(from, to, ec) && !ec) {
        fs::permissions(to, everyone, ec);
        *program = to.string();
      }
    }
  }
  ~ProgramsFor() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  ProgramsFor(const ProgramsFor&) = delete;
  ProgramsFor& operator=(const ProgramsFor&) = delete;

  const std::string& Host(const RunAs& as) const { return as.drop && !copied_host_.empty() ? copied_host_ : host_; }
  const std::string& Window(const RunAs& as) const {
    return as.drop && !copied_window_.empty() ? copied_window_ : window_;
  }

 private:
  std::string host_, window_, copied_host_, copied_window_;
  fs::path dir_;
};

// A process id that no process has now: a child's, once it has ended and been reaped.
pid_t DeadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A lock file that cannot be opened stops both programs with the reason and a failure status,
// before anything of the folder is swept: as an ordinary user (mode 000, a file left by a run
// as root, a folder in its place) and as this test's user (a folder or a symbolic link in its
// place). Beside each, the ordinary case: once the obstacle is gone a start takes the lock a
// dead process left, sweeps the crash's leftover and serves, and a second start is refused
// while it does.
TEST_F(HostInstanceTest, ALockThatCannotBeTakenRefusesTheStartAndSweepsNothing) {
  const std::optional<RunAs> ordinary = OrdinaryUser();
  if (!ordinary) GTEST_SKIP() << "running as root and no unprivileged user (nobody) to run the programs as";
  {
    HostProcess first;
    ASSERT_TRUE(first.ok()) << first.line();
    BridgeClient client;
    ASSERT_EQ(client.Connect(first.port(), first.Bridge(), std::nullopt), 101);
    bot_ = client.Result("CreateBot", Json::array({Json{{"name", "Helper"}}}))["id"];
    session_ = client.Result("CreateChatSession", Json::array({Json{{"bot_id", bot_}}}))["id"];
    ASSERT_TRUE(WIFEXITED(first.Stop(SIGTERM)));
  }
  const fs::path lock = config::BaseDir() / "instance.lock";
  const fs::path copy = SessionDir() / "code-agent" / "staging" / "copy-in-progress";
  const bool root = ::geteuid() == 0;
  const ProgramsFor programs(*ordinary);

  struct Obstacle {
    std::string what;
    bool as_ordinary;  // run the programs as the ordinary user, else as this test's user
    std::function<void(const RunAs&)> make;
    std::string said;  // in the refusal, beside "cannot be locked"
  };
  const std::vector<Obstacle> obstacles = {
      {"mode 000", true,
       [&](const RunAs& as) {
         ASSERT_TRUE(base::WriteFile(lock, ""));
         ASSERT_EQ(::chown(lock.c_str(), as.uid, as.gid), 0);
         ASSERT_EQ(::chmod(lock.c_str(), 0), 0);
       },
       "permission denied"},
      {"a file left by a run as root", true,
       [&](const RunAs&) {
         ASSERT_TRUE(base::WriteFile(lock, std::to_string(DeadPid()) + " kelvanto-host\n", 0600));
         ASSERT_EQ(::chown(lock.c_str(), 0, 0), 0);
       },
       "owned by root (uid 0), mode 0600"},
      {"a folder in its place (ordinary user)", true,
       [&](const RunAs& as) {
         ASSERT_TRUE(base::MkdirAll(lock));
         GiveTo(lock, as);
       },
       "a folder stands in its place"},
      {"a folder in its place", false, [&](const RunAs&) { ASSERT_TRUE(base::MkdirAll(lock)); },
       "a folder stands in its place"},
      {"a symbolic link in its place", false, [&](const RunAs&) { fs::create_symlink("instance.lock.real", lock); },
       "a symbolic link stands in its place"},
  };
  for (const Obstacle& obstacle : obstacles) {
    SCOPED_TRACE(obstacle.what);
    if (obstacle.what == "a file left by a run as root" && !root) {
      std::printf("not run: %s (only root can leave that file)\n", obstacle.what.c_str());
      continue;
    }
    const RunAs as = obstacle.as_ordinary ? *ordinary : ThisUser();
    ASSERT_TRUE(base::MkdirAll(copy.parent_path()));
    ASSERT_TRUE(base::WriteFile(copy, "the user's uncommitted line\n"));
    fs::remove_all(lock);
    GiveTo(home_.root(), as);
    obstacle.make(as);
    if (HasFatalFailure()) return;

    Launched host(programs.Host(as), as);
    EXPECT_FALSE(host.served()) << host.output();
    host.Stop(SIGKILL);
    EXPECT_TRUE(host.ExitedWith(1)) << host.status() << "\n" << host.output();
    const Launched window(programs.Window(as), as, {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_TRUE(window.ExitedWith(1)) << window.status() << "\n" << window.output();
    EXPECT_EQ(window.output().find("cannot open display"), std::string::npos) << window.output();
    for (const std::string& output : {host.output(), window.output()}) {
      EXPECT_NE(output.find("Error: data folder " + config::BaseDir().string() + " cannot be locked"),
                std::string::npos)
          << output;
      EXPECT_NE(output.find(obstacle.said), std::string::npos) << output;
    }
    EXPECT_TRUE(fs::exists(copy)) << "swept without the lock";

    // The ordinary case: the lock of a process that has ended is taken.
    fs::remove_all(lock);
    ASSERT_TRUE(base::WriteFile(lock, std::to_string(DeadPid()) + " kelvanto-host\n", 0600));
    GiveTo(lock, as);
    Launched serving(programs.Host(as), as);
    ASSERT_TRUE(serving.served()) << serving.output();
    EXPECT_FALSE(fs::exists(copy));
    Launched second(programs.Host(as), as);
    EXPECT_FALSE(second.served()) << second.output();
    second.Stop(SIGKILL);
    EXPECT_TRUE(second.ExitedWith(1)) << second.status() << "\n" << second.output();
    EXPECT_NE(second.output().find("in use by kelvanto-host (pid " + std::to_string(serving.pid()) + ")"),
              std::string::npos)
        << second.output();
    serving.Stop(SIGTERM);
    EXPECT_TRUE(serving.ExitedWith(0)) << serving.status() << "\n" << serving.output();
  }
}

// A window program that cannot open its window (no display here) reports the failure in its
// exit status, not success.
TEST_F(HostInstanceTest, AWindowProgramThatCannotRunItsWindowEndsWithAFailure) {
  const Launched window(WindowProgramPath(), ThisUser(), {"DISPLAY", "WAYLAND_DISPLAY"});
  ASSERT_NE(window.status(), -1);
  EXPECT_FALSE(window.ExitedWith(0)) << window.status() << "\n" << window.output();
  EXPECT_NE(window.output().find("Error: "), std::string::npos) << window.output();
  // It held the folder only while it ran.
  HostProcess host;
  EXPECT_TRUE(host.ok()) << host.line();
}

}  // namespace
}  // namespace kelvanto::bridge
