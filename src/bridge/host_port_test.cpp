// The port kelvanto-host serves on, through the real program: started without --port it
// serves on the port of its last start again (the page keeps what was typed in the browser's
// storage of that address), also right after a browser was using it; when that port is taken
// it serves on a free one and says so on its error stream, and keeps the old one as its home.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "bridge/host_app.h"
#include "bridge/test_bridge_client.h"
#include "config/paths.h"
#include "tests/support/temp_home.h"

namespace kelvanto::bridge {
namespace {

using kelvanto::testing::HostProcess;

// A socket listening on 127.0.0.1:port for as long as it lives; -1 when it could not.
class Occupied {
 public:
  explicit Occupied(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Occupied() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// What a browser does with the page's address: reads the page over HTTP/1.1 and keeps the
// connection for its next request unless the answer said "Connection: close", in which case
// it closes its end once the answer is read (open() is false).
class PageReader {
 public:
  PageReader(uint16_t port, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string ask = "GET /?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    EXPECT_EQ(::write(fd_, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
    std::string got;
    char buf[4096];
    size_t head_end = std::string::npos;
    for (ssize_t n; head_end == std::string::npos && (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
      head_end = got.find("\r\n\r\n");
    }
    const std::string head = base::ToLower(got.substr(0, head_end));
    const size_t length_at = head.find("content-length: ");
    if (head_end == std::string::npos || length_at == std::string::npos) {
      ADD_FAILURE() << "not an HTTP answer: " << got;
      return;
    }
    const size_t length = std::stoul(head.substr(length_at + 16));
    for (ssize_t n; got.size() < head_end + 4 + length && (n = ::read(fd_, buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got.size(), head_end + 4 + length);
    if (head.find("connection: close") != std::string::npos) Close();
  }
  ~PageReader() { Close(); }
  bool open() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Starts the host with `args` and stops it as the README's user does (Ctrl+C); the port it
// served on (0 when it did not serve) and what it said before its address. With `browse`, a
// browser has the page and its bridge open when the host stops, and reads on to their end.
struct Served {
  uint16_t port = 0;
  std::string said;
};
Served ServeOnce(std::vector<std::string> args = {}, bool browse = false) {
  HostProcess host(/*with_stderr=*/true, std::move(args));
  Served served{host.port(), host.ok() ? host.earlier() : host.line()};
  std::optional<PageReader> page;
  kelvanto::testing::BridgeClient bridge;
  if (browse && host.ok()) {
    page.emplace(host.port(), host.token());
    EXPECT_EQ(bridge.Connect(host.port(), host.Bridge(), std::nullopt), 101);
  }
  const int status = host.Stop(SIGINT);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << served.said;
  if (browse) {
    while (bridge.Read()) {
    }
    // A connection still held after the page's answer is one the browser keeps for later.
    EXPECT_FALSE(page && page->open()) << "the page's connection is kept open";
  }
  return served;
}

TEST(HostPort, ARestartServesOnTheHomePortAgainAndATakenOneMovesOnlyThatStart) {
  testing::TempHome home;
  kelvanto::testing::SetUpHome();

  // The first start has no last port: any free one. A browser had it open: a restart right
  // after is served on the same port.
  const Served first = ServeOnce({}, /*browse=*/true);
  ASSERT_NE(first.port, 0) << first.said;
  EXPECT_EQ(LastHostPort(), first.port);
  const Served again = ServeOnce({}, /*browse=*/true);
  EXPECT_EQ(again.port, first.port) << again.said;
  EXPECT_EQ(ServeOnce().port, first.port);

  // An explicit port is served as asked, and kept.
  const Served chosen = ServeOnce({"--port", "0"});
  ASSERT_NE(chosen.port, 0) << chosen.said;
  EXPECT_EQ(ServeOnce().port, chosen.port);

  // The home port is taken: the host serves on a free one and names the old address, at each
  // start away from it. The home port is kept: once it is free again a plain start serves
  // there, where the page keeps its drafts.
  {
    Occupied other(chosen.port);
    ASSERT_TRUE(other.ok());
    for (int start = 0; start < 2; ++start) {
      const Served moved = ServeOnce();
      ASSERT_NE(moved.port, 0) << moved.said;
      EXPECT_NE(moved.port, chosen.port);
      EXPECT_NE(moved.said.find("http://127.0.0.1:" + std::to_string(chosen.port) + "/"), std::string::npos) << moved.said;
      EXPECT_NE(moved.said.find("--port " + std::to_string(chosen.port)), std::string::npos) << moved.said;
      EXPECT_EQ(LastHostPort(), chosen.port) << "start " << start;
    }
  }
  const Served home_again = ServeOnce();
  EXPECT_EQ(home_again.port, chosen.port) << home_again.said;
  EXPECT_EQ(home_again.said.find("instead of"), std::string::npos) << home_again.said;
}

TEST(HostPort, ADamagedKeptPortIsIgnored) {
  testing::TempHome home;
  kelvanto::testing::SetUpHome();
  for (const char* kept : {"not a port\n", "70000\n", "0\n", ""}) {
    ASSERT_TRUE(base::WriteFile(config::BaseDir() / "host-port", kept));
    const Served served = ServeOnce();
    EXPECT_NE(served.port, 0) << kept << served.said;
    EXPECT_EQ(served.said.find("not free"), std::string::npos) << served.said;
    EXPECT_EQ(LastHostPort(), served.port) << kept;
  }
}

}  // namespace
}  // namespace kelvanto::bridge
