/*
 * Drives plain IPv4 loopback sockets with blocking calls, so a test decides exactly which bytes
 * are sent and when reading stops. Exchange chains the others: it connects, sends the request and
 * reads to the end of the stream. Failures come back as an empty descriptor, false or short text,
 * which the caller has to check. SilentListener takes the server's side and leaves its connections
 * unaccepted.
 */
#include "net/test_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace kelvanto::net::testing {

base::UniqueFd Connect(uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return base::UniqueFd();
  return fd;
}

bool SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ReadUntil(int fd, std::string_view suffix) {
  std::string out;
  char buf[4096];
  while (out.find(suffix) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string ReadToEnd(int fd, bool* closed) {
  // The limit applies to each recv, not to the whole read, and stays set on the socket afterwards.
  timeval guard{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) out.append(buf, static_cast<size_t>(n));
  *closed = n == 0 || errno == ECONNRESET;
  return out;
}

std::string Exchange(uint16_t port, std::string_view request) {
  base::UniqueFd fd = Connect(port);
  if (!fd || !SendAll(fd.get(), request)) return "connect failed";
  bool closed = false;
  return ReadToEnd(fd.get(), &closed);
}

SilentListener::SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The port was left 0, so bind picks a free one and getsockname reads it back. If a step fails,
  // port() stays 0.
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_.get(), 16) != 0 ||
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return;
  port_ = ntohs(addr.sin_port);
}

}  // namespace kelvanto::net::testing
