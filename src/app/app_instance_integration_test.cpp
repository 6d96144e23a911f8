// The single-instance guard over real loopback sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_test_fixture.h"
#include "tests/support/stderr_capture.h"

namespace kelvanto::app {
namespace {

using namespace app::testing;
using kelvanto::testing::StderrCapture;
using kelvanto::testing::TempHome;

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

std::string GuardAddr() {
  auto state = base::ParseJson(ReadText(instanceGuardPath()));
  return state && state->contains("addr") ? (*state)["addr"].get<std::string>() : "";
}

// A blocking loopback socket; every read gives up after kHangGuard.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{static_cast<time_t>(kHangGuard.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `text`, then reads until the other side closes.
std::string Exchange(int port, std::string_view text) {
  int fd = Connect(port);
  if (fd < 0) return "<connect failed>";
  if (!text.empty()) (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[256];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// A loopback listener standing in for another program on the guard's port.
class OtherListener {
 public:
  // `answer` is written after the first line arrives; nullopt closes without answering.
  explicit OtherListener(std::optional<std::string> answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, answer] {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      timeval tv{static_cast<time_t>(kHangGuard.count()), 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[256];
      while (received_.find('\n') == std::string::npos) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        received_.append(buf, static_cast<size_t>(n));
      }
      if (answer) (void)!::send(conn, answer->data(), answer->size(), MSG_NOSIGNAL);
      ::close(conn);
    });
  }
  ~OtherListener() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes an accept still waiting
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // What the client sent, once the exchange is over.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string received_;
  std::thread thread_;
};

class InstanceGuardTest : public ::testing::Test {
 protected:
  InstanceGuardTest() {
    log::Reset();
    EXPECT_TRUE(base::MkdirAll(config::BaseDir()));
  }
  ~InstanceGuardTest() override { log::Reset(); }

  void WriteState(const std::string& addr) { WriteText(instanceGuardPath(), Json{{"addr", addr}}.dump()); }

  TempHome home_;
  StderrCapture err_;
  FakeShell shell_;
  App app_{kAppName, kAppVersion, InstantHooks(std::make_shared<platform::MemoryCredentialBackend>())};
};

TEST_F(InstanceGuardTest, SecondLaunchIsHandedToTheRunningInstance) {
  EXPECT_FALSE(TrySignalExistingInstance()) << "no file: start normally";
  EXPECT_EQ(err_.Text(), "") << "no file is not worth a record";

  app_.OnStartup(shell_);
  std::string addr = GuardAddr();
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  EXPECT_TRUE(TrySignalExistingInstance());
  EXPECT_TRUE(shell_.WaitFor("show", 1)) << "the guard brought the window forward";
  EXPECT_NE(err_.Text().find("signalled existing app instance"), std::string::npos);

  app_.OnShutdown();
  EXPECT_FALSE(fs::exists(instanceGuardPath()));
  EXPECT_EQ(Connect(PortOf(addr)), -1) << "still listening after shutdown";
  EXPECT_FALSE(TrySignalExistingInstance());
}

TEST_F(InstanceGuardTest, AWindowlessAppLeavesTheWindowsGuardAlone) {
  // The window's guard is running; a headless App starts and stops beside it.
  app_.OnStartup(shell_);
  std::string addr = GuardAddr();
  ASSERT_FALSE(addr.empty());

  AppHooks hooks = InstantHooks(std::make_shared<platform::MemoryCredentialBackend>());
  hooks.instance_guard = false;
  FakeShell headless_shell;
  {
    App headless(kAppName, kAppVersion, std::move(hooks));
    headless.OnStartup(headless_shell);
    EXPECT_EQ(GuardAddr(), addr) << "the headless app replaced the window's state file";
    headless.OnShutdown();
  }
  EXPECT_EQ(GuardAddr(), addr) << "the headless app's shutdown removed the window's state file";
  EXPECT_TRUE(TrySignalExistingInstance());
  EXPECT_TRUE(shell_.WaitFor("show", 1)) << "a second launch still reaches the window";
  app_.OnShutdown();
}

TEST_F(InstanceGuardTest, StaleOrUnusableStateFilesMeanStartNormally) {
  // A port nobody listens on any more.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  std::string stale = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));
  WriteState(stale);
  EXPECT_FALSE(TrySignalExistingInstance());
  std::string text = err_.Text();
  EXPECT_NE(text.find("existing instance guard is stale"), std::string::npos) << text;
  EXPECT_NE(text.find(stale), std::string::npos) << "the record names the address";
  EXPECT_TRUE(fs::exists(instanceGuardPath())) << "the file stays until our own guard replaces it";

  for (const char* content : {"not json", R"({"addr": "  "})", R"({"addr": 5})", "[]"}) {
    WriteText(instanceGuardPath(), content);
    EXPECT_FALSE(TrySignalExistingInstance()) << content;
  }

  app_.OnStartup(shell_);
  EXPECT_NE(GuardAddr(), stale) << "start-up writes its own address";
  app_.OnShutdown();
}

TEST_F(InstanceGuardTest, OnlyAnOkAnswerCounts) {
  {
    OtherListener other("nope\n");
    WriteState(fmt::format("127.0.0.1:{}", other.port()));
    EXPECT_FALSE(TrySignalExistingInstance());
    EXPECT_EQ(other.received(), std::string(kInstanceShowCommand) + "\n");
  }
  {
    OtherListener other(" ok \r\n");
    WriteState(fmt::format("127.0.0.1:{}", other.port()));
    EXPECT_TRUE(TrySignalExistingInstance()) << "the answer is trimmed";
  }
  {
    OtherListener other(std::nullopt);
    WriteState(fmt::format("127.0.0.1:{}", other.port()));
    EXPECT_FALSE(TrySignalExistingInstance());
    EXPECT_NE(err_.Text().find("existing instance did not acknowledge signal"), std::string::npos);
  }
}

TEST_F(InstanceGuardTest, GuardAnswersOnlyTheTrimmedCommand) {
  app_.OnStartup(shell_);
  int port = PortOf(GuardAddr());

  EXPECT_EQ(Exchange(port, fmt::format("  {} \r\n", kInstanceShowCommand)), "ok\n");
  EXPECT_TRUE(shell_.WaitFor("show", 1));

  EXPECT_EQ(Exchange(port, "show\n"), "") << "closed without an answer";
  // Nothing sent: the guard gives up on the connection after its time limit.
  EXPECT_EQ(Exchange(port, ""), "");
  // A line with no end in sight is cut off rather than buffered.
  EXPECT_EQ(Exchange(port, std::string(kInstanceMaxLine + 600, 'x')), "");

  app_.OnShutdown();
  std::vector<std::string> messages = LogMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "instance guard show request received"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "ignored unknown instance guard command"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "failed to read instance guard command"), 2);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "instance guard stopped"), 1);
}

// The socket that answers is found in the kernel's table by its two ends. What an earlier
// connection with the same ends left in TIME_WAIT (shown with uid 0, root's id) is nobody's:
// it neither makes another user's listener root's, nor hides the live socket behind it.
TEST(AnsweringSocketOwner, OnlyALiveSocketNamesItsOwner) {
  const auto v4 = [](uint16_t port) {
    sockaddr_storage ss{};
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    return ss;
  };
  const sockaddr_storage mine = v4(0xA1B2), theirs = v4(0x9D05);
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string left =
      "   0: 0100007F:9D05 0100007F:A1B2 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0000000000000000\n";
  const std::string live =
      "   1: 0100007F:9D05 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000 65534        0 4242 1 0000000000000000 20 4 30 10 -1\n";
  const std::string ours =
      "   2: 0100007F:A1B2 0100007F:9D05 01 00000000:00000000 00:00000000 00000000  1000        0 4243 1 0000000000000000 20 4 30 10 -1\n";
  const std::string other =
      "   3: 0100007F:9D05 0100007F:A1B3 01 00000000:00000000 00:00000000 00000000     0        0 4244 1 0000000000000000 20 4 30 10 -1\n";
  EXPECT_EQ(AnsweringSocketOwner(head + left + live, mine, theirs), 65534u);
  EXPECT_EQ(AnsweringSocketOwner(head + live, mine, theirs), 65534u);
  EXPECT_EQ(AnsweringSocketOwner(head + left + ours + other, mine, theirs), std::nullopt);
  // Ends no process holds (inode 0) name nobody, whatever id the kernel prints for them: a
  // connection still in the listener's queue (shown with the listener's id or root's) and one
  // its answerer already closed (FIN_WAIT2 kept as a TIME_WAIT entry, shown as root's).
  const std::string queued =
      "   4: 0100007F:9D05 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000     0        0 0 1 0000000000000000 20 4 30 10 -1\n";
  const std::string closed =
      "   5: 0100007F:9D05 0100007F:A1B2 05 00000000:00000000 03:00000dd8 00000000     0        0 0 3 0000000000000000\n";
  EXPECT_EQ(AnsweringSocketOwner(head + queued, mine, theirs), std::nullopt);
  EXPECT_EQ(AnsweringSocketOwner(head + closed, mine, theirs), std::nullopt);
  EXPECT_EQ(AnsweringSocketOwner(head + closed + queued + live, mine, theirs), 65534u);
  // The same ends written as the tcp6 table writes a mapped IPv4 address.
  const std::string six =
      "   0: 0000000000000000FFFF00000100007F:9D05 0000000000000000FFFF00000100007F:A1B2 01 00000000:00000000 "
      "00:00000000 00000000  1000        0 4245 1 0000000000000000 20 4 30 10 -1\n";
  EXPECT_EQ(AnsweringSocketOwner(head + six, mine, theirs), 1000u);
}

// After a window crash another user listens on the guard's old port and answers "ok" like
// the guard, in three ways: it keeps the connection open after answering, it answers and
// closes at once (its end is then a closed socket the table shows as root's on some kernels
// and as nobody's on others), or it never accepts (the end waits in its queue, shown with the
// listener's id or root's). None is taken for the window: the launch says why and starts
// normally; its own guard then takes over, and the next launch is handed to it.
TEST_F(InstanceGuardTest, AnOkFromAnotherUsersListenerIsNotTakenForTheWindow) {
  if (::geteuid() != 0) GTEST_SKIP() << "listening as another user needs root";
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr || pw->pw_uid == 0) GTEST_SKIP() << "no unprivileged user (nobody) to listen as";
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  enum class Way { kAnswersAndHolds, kAnswersAndCloses, kNeverAccepts };
  for (const Way way : {Way::kAnswersAndHolds, Way::kAnswersAndCloses, Way::kNeverAccepts}) {
    SCOPED_TRACE(static_cast<int>(way));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t stranger = ::fork();
    ASSERT_GE(stranger, 0);
    if (stranger == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof sa;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::_exit(125);
      }
      const uint16_t port = ntohs(sa.sin_port);
      if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(124);
      if (way == Way::kNeverAccepts) ::pause();
      for (;;) {
        int conn = ::accept(fd, nullptr, nullptr);
        if (conn < 0) ::_exit(0);
        (void)!::send(conn, "ok\n", 3, MSG_NOSIGNAL);
        if (way == Way::kAnswersAndHolds) {
          char buf[64];
          while (::recv(conn, buf, sizeof buf, 0) > 0) {
          }
        }
        ::close(conn);
      }
    }
    ::close(ready[1]);
    uint16_t port = 0;
    ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(ready[0]);
    const std::string theirs = fmt::format("127.0.0.1:{}", port);
    WriteState(theirs);

    const size_t before = err_.Text().size();
    EXPECT_FALSE(TrySignalExistingInstance()) << "another user's answer ended the launch";
    const std::string said = err_.Text().substr(before);
    EXPECT_NE(said.find("instance guard port is not held by this user's instance; starting normally"),
              std::string::npos)
        << said;
    if (way == Way::kAnswersAndHolds) {
      EXPECT_NE(said.find(fmt::format("\"uid\":{}", uid)), std::string::npos) << "the record names whose it is: " << said;
    }
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
  }

  const std::string stale = GuardAddr();
  app_.OnStartup(shell_);
  EXPECT_NE(GuardAddr(), stale) << "the launch's own guard replaces the stale file";
  EXPECT_TRUE(TrySignalExistingInstance()) << "the user's own instance is still reached";
  EXPECT_TRUE(shell_.WaitFor("show", 1));
  app_.OnShutdown();
}

// Runs `read` in a child process and gives back what it returned, or nothing when it was
// still waiting after kHangGuard (then the child is killed, so the test fails instead of
// hanging on a read that never ends).
std::optional<std::string> ReturnsAtOnce(const std::function<std::string()>& read) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    const std::string said = read();
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  bool ended = false;
  for (pollfd p{out[0], POLLIN, 0}; ::poll(&p, 1, static_cast<int>(kHangGuard.count() * 1000)) > 0;) {
    char buf[512];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) {
      ended = true;
      break;
    }
    said.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (!ended) ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (!ended) return std::nullopt;
  return said;
}

// A second launch while the first window is still starting: the folder is locked, the guard
// not open yet. The launch waits for the guard and has the running window shown instead of
// being refused; a folder freed meanwhile is taken; a window that never answers is refused
// once the wait is over, and a holder of another program (no guard to wait for) at once.
TEST_F(InstanceGuardTest, ALaunchDuringTheFirstWindowsStartWaitsForItsGuard) {
  using namespace std::chrono_literals;
  const std::string refusal = fmt::format("is in use by kelvanto (pid {})", ::getpid());
  {
    auto host = LockDataFolder("kelvanto-host");
    ASSERT_TRUE(host) << host.error().text();
    // Asked in a child, before this process runs threads of its own.
    auto refused = ReturnsAtOnce([] {
      auto second = WaitForStartingInstance("kelvanto", std::chrono::hours(1));
      return second ? std::string("not refused") : second.error().text();
    });
    ASSERT_TRUE(refused) << "the launch waited for a headless host that has no guard";
    EXPECT_NE(refused->find("is in use by kelvanto-host"), std::string::npos) << *refused;
  }
  {
    auto first = LockDataFolder("kelvanto");
    ASSERT_TRUE(first) << first.error().text();
    std::thread starting([&] {
      std::this_thread::sleep_for(300ms);
      app_.OnStartup(shell_);
    });
    auto second = WaitForStartingInstance("kelvanto", 20s);
    starting.join();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_FALSE(second->has_value()) << "the launch took the folder of a running window";
    EXPECT_TRUE(shell_.WaitFor("show", 1)) << "the running window was not shown";
    app_.OnShutdown();
  }
  {
    auto first = LockDataFolder("kelvanto");
    ASSERT_TRUE(first) << first.error().text();
    std::thread ending([first = std::move(*first)]() mutable {
      std::this_thread::sleep_for(300ms);
      first = DataFolderLock();
    });
    auto second = WaitForStartingInstance("kelvanto", 20s);
    ending.join();
    ASSERT_TRUE(second) << second.error().text();
    ASSERT_TRUE(second->has_value());
    EXPECT_TRUE((*second)->held()) << "the folder freed during the wait was not taken";
  }
  {
    auto first = LockDataFolder("kelvanto");
    ASSERT_TRUE(first) << first.error().text();
    auto refused = WaitForStartingInstance("kelvanto", 200ms);
    ASSERT_FALSE(refused) << "a window that never answers let a second program on its folder";
    EXPECT_NE(refused.error().text().find(refusal), std::string::npos) << refused.error().text();
  }
}

// A named pipe where a state file of the base folder stands is no state: the launch, the
// second start and the current user's read each return at once instead of hanging on it.
// Beside each, the regular file as it is used.
TEST_F(InstanceGuardTest, ANamedPipeWhereAStateFileStandsIsNeverWaitedFor) {
  const fs::path guard = instanceGuardPath();
  ASSERT_EQ(::mkfifo(guard.c_str(), 0600), 0);
  EXPECT_EQ(ReturnsAtOnce([] { return std::string(TrySignalExistingInstance() ? "shown" : "start"); }), "start")
      << "the launch hung on instance.json";
  fs::remove(guard);

  // The lock file as a pipe that the first program holds open: the second is refused, not
  // left reading a name that never comes. Beside it, the regular file names its holder.
  const fs::path lock_file = config::BaseDir() / kDataFolderLockName;
  const auto second_start = [] {
    auto second = LockDataFolder("kelvanto-host");
    return second ? std::string("locked") : second.error().text();
  };
  ASSERT_EQ(::mkfifo(lock_file.c_str(), 0600), 0);
  {
    auto first = LockDataFolder("kelvanto");
    ASSERT_TRUE(first) << first.error().text();
    auto refused = ReturnsAtOnce(second_start);
    ASSERT_TRUE(refused) << "the second start hung reading the holder's name";
    EXPECT_NE(refused->find("is in use by another process"), std::string::npos) << *refused;
  }
  fs::remove(lock_file);
  {
    auto first = LockDataFolder("kelvanto");
    ASSERT_TRUE(first) << first.error().text();
    auto refused = ReturnsAtOnce(second_start);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find(fmt::format("is in use by kelvanto (pid {})", ::getpid())), std::string::npos) << *refused;
  }

  const fs::path user_file = config::BaseDir() / "default.user";
  fs::remove(user_file);
  ASSERT_EQ(::mkfifo(user_file.c_str(), 0600), 0);
  const auto current_user = [] {
    auto user = config::DefaultUserUUID();
    return user ? *user : user.error().text();
  };
  EXPECT_EQ(ReturnsAtOnce(current_user), "read " + user_file.string() + ": not a regular file")
      << "reading the current user hung";
  fs::remove(user_file);
  ASSERT_TRUE(config::SetDefaultUser("u-1"));
  EXPECT_EQ(ReturnsAtOnce(current_user), "u-1");
}

}  // namespace
}  // namespace kelvanto::app
