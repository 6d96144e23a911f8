// kelvanto-host's start through the real program: a small state file that is a named pipe is
// never waited for, and Ctrl+C ends a start that is slow (here: stuck reading the user's
// configuration file, a named pipe that never delivers), while Ctrl+C after it serves is the
// ordinary shutdown.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "bridge/test_bridge_client.h"
#include "config/paths.h"
#include "tests/support/temp_home.h"

extern char** environ;

namespace kelvanto::bridge {
namespace {

namespace fs = std::filesystem;
using kelvanto::testing::HostProcess;

// Long enough for any healthy run; only a start that waits for ever reaches it.
constexpr std::chrono::seconds kStartGuard{20};

// The host started with its output and error streams on one pipe; not waited for.
struct BackgroundHost {
  pid_t pid = -1;
  int out = -1;
};
BackgroundHost StartHostInBackground() {
  const std::string program = kelvanto::testing::HostProgramPath();
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("KELVANTO_SECRET_SERVICE=")) env_text.emplace_back(*e);
  }
  env_text.push_back("KELVANTO_SECRET_SERVICE=kelvanto-test-" + std::to_string(::getpid()));
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string port_flag = "--port", port = "0";
  std::vector<char*> argv{const_cast<char*>(program.c_str()), port_flag.data(), port.data(), nullptr};
  int out[2];
  if (::pipe(out) != 0) return {};
  BackgroundHost l;
  l.pid = ::fork();
  if (l.pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  l.out = out[0];
  return l;
}

// Reads the pipe to its end; false when it was still open after kStartGuard.
bool ReadUntilClosed(int fd, std::string& said) {
  for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, static_cast<int>(kStartGuard.count() * 1000)) > 0;) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
    said.append(buf, static_cast<size_t>(n));
  }
  return false;
}

TEST(HostStart, ANamedPipeWhereTheKeptPortStandsIsNoPortAndTheHostServes) {
  testing::TempHome home;
  kelvanto::testing::SetUpHome();
  const fs::path kept = config::BaseDir() / "host-port";
  ASSERT_EQ(::mkfifo(kept.c_str(), 0600), 0);
  // A start that waits on the pipe is let go after the guard, so the test fails, not hangs.
  std::promise<void> done;
  std::atomic<bool> let_go{false};
  std::thread guard([&, over = done.get_future()] {
    if (over.wait_for(kStartGuard) == std::future_status::ready) return;
    let_go = true;
    // A regular file takes the pipe's place for later reads; the read waiting now ends once
    // the pipe's other end, opened here, is closed.
    const int fd = ::open(kept.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const fs::path regular = kept.string() + ".regular";
    (void)base::WriteFile(regular, "");
    fs::rename(regular, kept);
    if (fd >= 0) ::close(fd);
  });
  HostProcess host(/*with_stderr=*/true);
  done.set_value();
  guard.join();
  EXPECT_FALSE(let_go.load()) << "the start waited on the named pipe";
  ASSERT_TRUE(host.ok()) << host.line();
  const int status = host.Stop(SIGINT);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(HostStart, CtrlCEndsASlowStartAndAfterItTheOrdinaryShutdown) {
  testing::TempHome home;
  kelvanto::testing::SetUpHome();
  auto cfg = config::EnsureSetup();
  ASSERT_TRUE(cfg) << cfg.error().text();
  const std::string kept_config = *base::ReadFile(*cfg);
  fs::remove(*cfg);
  ASSERT_EQ(::mkfifo(cfg->c_str(), 0600), 0);

  BackgroundHost host = StartHostInBackground();
  ASSERT_GT(host.pid, 0);
  // Opening the pipe for writing returns once the host opened it for reading; the write end
  // is then held without writing, so the host's start stays in its read.
  std::promise<int> opened;
  auto writer_future = opened.get_future();
  std::thread opener([&] { opened.set_value(::open(cfg->c_str(), O_WRONLY | O_CLOEXEC)); });
  if (writer_future.wait_for(kStartGuard) != std::future_status::ready) {
    const int release = ::open(cfg->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets the opener go
    opener.join();
    ::close(release);
    ::kill(host.pid, SIGKILL);
    ::waitpid(host.pid, nullptr, 0);
    FAIL() << "the host never read its configuration";
  }
  opener.join();
  const int writer = writer_future.get();
  ASSERT_GE(writer, 0);

  ::kill(host.pid, SIGINT);
  std::string said;
  const bool ended = ReadUntilClosed(host.out, said);
  if (!ended) ::kill(host.pid, SIGKILL);
  int status = 0;
  ::waitpid(host.pid, &status, 0);
  ::close(host.out);
  ::close(writer);
  ASSERT_TRUE(ended) << "Ctrl+C did not end the start: " << said;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << "\n" << said;
  EXPECT_NE(said.find("kelvanto-host: stopped during start-up"), std::string::npos) << said;
  EXPECT_EQ(said.find("listening on"), std::string::npos) << said;

  // The configuration back as a file: the start serves, and Ctrl+C is the ordinary shutdown.
  fs::remove(*cfg);
  ASSERT_TRUE(base::WriteFile(*cfg, kept_config));
  HostProcess served(/*with_stderr=*/true);
  ASSERT_TRUE(served.ok()) << served.line();
  const int stopped = served.Stop(SIGINT);
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped;
}

}  // namespace
}  // namespace kelvanto::bridge
