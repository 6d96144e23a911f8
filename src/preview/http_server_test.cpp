// The preview's HTTP server on its own: how it ends connections when it shuts down.
#include "preview/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace kelvanto::preview {
namespace {

using namespace std::chrono_literals;

constexpr auto kServerHangGuard = 20s;

base::UniqueFd Connect(uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  return fd;
}

void Send(int fd, std::string_view text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Reads until the head of an answer has come (and maybe some of its body).
std::string ReadHead(int fd) {
  std::string out;
  char buf[256];
  while (out.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads until the text ends with `suffix`, or the peer closes (returns what came).
std::string ReadUntil(int fd, std::string_view suffix) {
  std::string out;
  char buf[4096];
  while (!out.ends_with(suffix)) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // False when the guard ran out (a broken server): the test fails instead of hanging.
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kServerHangGuard, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

HttpReply Text(std::string body) {
  HttpReply r;
  r.Set("Content-Type", "text/plain");
  r.body = std::move(body);
  return r;
}

TEST(PreviewHttpServer, ShutdownClosesIdleConnectionsAtOnceAndLetsBusyOnesFinish) {
  std::promise<void> entered;
  Gate release;
  auto server = HttpServer::Start([&](const HttpRequest& req) {
    if (req.target == "/slow") {
      entered.set_value();
      EXPECT_TRUE(release.Wait());
      return Text("done");
    }
    return Text("quick");
  });
  ASSERT_TRUE(server) << server.error().text();
  const uint16_t port = (*server)->port();

  base::UniqueFd idle = Connect(port);
  Send(idle.get(), fmt::format("GET /x HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
  EXPECT_TRUE(ReadUntil(idle.get(), "quick").ends_with("quick"));  // kept open afterwards

  base::UniqueFd busy = Connect(port);
  Send(busy.get(), fmt::format("GET /slow HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port));
  ASSERT_EQ(entered.get_future().wait_for(kServerHangGuard), std::future_status::ready);

  std::thread stopper([&] { (*server)->Shutdown(kServerHangGuard); });
  // The idle connection ends while the busy exchange is still under way.
  char byte;
  EXPECT_EQ(::recv(idle.get(), &byte, 1, 0), 0);
  release.Open();
  std::string answer = ReadUntil(busy.get(), "\x01");  // to the end of the stream
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\ndone")) << answer;
  stopper.join();

  // No new connections once it has stopped.
  base::UniqueFd late(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(late.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
}

TEST(PreviewHttpServer, AnAnswerThePeerStopsReadingIsDroppedAfterTheLimit) {
  const size_t big = 64u << 20;
  auto server = HttpServer::Start([&](const HttpRequest&) { return Text(std::string(big, 'x')); });
  ASSERT_TRUE(server) << server.error().text();
  base::UniqueFd client = Connect((*server)->port());
  Send(client.get(), fmt::format("GET /big HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", (*server)->port()));
  // Take the head, then stop reading: the server's write cannot finish.
  EXPECT_TRUE(ReadHead(client.get()).starts_with("HTTP/1.1 200"));

  (*server)->Shutdown(50ms);  // returns: the stuck connection is dropped

  // The connection ends (a broken server would leave it open: the guard ends the wait).
  timeval guard{.tv_sec = 20, .tv_usec = 0};
  ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard)), 0);
  size_t rest = 0;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(client.get(), buf, sizeof(buf), 0)) > 0) rest += static_cast<size_t>(n);
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "recv: " << (n < 0 ? std::strerror(errno) : "data");
  EXPECT_LT(rest, big);
}

}  // namespace
}  // namespace kelvanto::preview
