// Redirects as libcurl reads them. A loopback origin answers the first request with a reply
// made of the input; libcurl, following by itself, shows where that reply leads. The client
// goes where libcurl goes (or, failing, nowhere), and a request carrying a key never reaches
// another origin.
//
// Input: the reply's bytes, where byte 1 stands for "http://127.0.0.1:<port of another
// origin>" and byte 2 for "http://127.0.0.1:<port of the origin itself>"; the server closes the
// connection after it. Every other address leads to a loopback stand-in for the rest of the
// world (through the proxy variables), so nothing leaves the machine.
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "fuzz_check.h"
#include "httpclient/client.h"

namespace kv_fuzz_http_redirect {

namespace http = kelvanto::httpclient;

enum Place { kOrigin, kOther, kWorld, kPlaces };

struct Arrival {
  Place place;
  std::string target;  // as on the request line
  bool keyed;          // it carried the key
  bool operator==(const Arrival& o) const { return place == o.place && target == o.target; }
};

// Three loopback listeners served one connection at a time by one thread: the origin (whose
// "/start" gets the input's reply), another origin, and the proxy that stands for the world.
// Every other request gets a plain 200.
class Places {
 public:
  Places() {
    for (int p = 0; p < kPlaces; ++p) {
      fd_[p] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (fd_[p] < 0 || ::bind(fd_[p], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_[p], 16) != 0 ||
          ::getsockname(fd_[p], reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
      port_[p] = ntohs(a.sin_port);
    }
    const std::string world = "http://127.0.0.1:" + std::to_string(port_[kWorld]);
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"})
      ::setenv(name, world.c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::unsetenv("NO_PROXY");
    std::thread([this] { Serve(); }).detach();
  }

  std::string Base(Place p) const { return "http://127.0.0.1:" + std::to_string(port_[p]); }

  // Arrivals from here on, with this reply on the origin's "/start".
  void Begin(std::string reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
    arrivals_.clear();
  }
  std::vector<Arrival> Arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }

 private:
  void Serve() {
    pollfd fds[kPlaces];
    for (;;) {
      for (int p = 0; p < kPlaces; ++p) fds[p] = {fd_[p], POLLIN, 0};
      if (::poll(fds, kPlaces, -1) <= 0) continue;
      for (int p = 0; p < kPlaces; ++p) {
        if (!(fds[p].revents & POLLIN)) continue;
        const int c = ::accept4(fd_[p], nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) Answer(static_cast<Place>(p), c);
      }
    }
  }

  void Answer(Place place, int c) {
    std::string head;
    char buf[4096];
    pollfd pfd{c, POLLIN, 0};
    // A client that sends no HTTP head (a TLS hello) is given up on after a while.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && ::poll(&pfd, 1, 2000) == 1) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const size_t sp1 = head.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    Arrival a{place, sp2 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1),
              lower.find("\nx-api-key:") != std::string::npos};
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    {
      std::lock_guard lock(mu_);
      if (place == kOrigin && a.target == "/start") reply = reply_;
      arrivals_.push_back(std::move(a));
    }
    for (size_t at = 0; at < reply.size();) {
      const ssize_t n = ::send(c, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    while (::poll(&pfd, 1, 200) == 1 && ::read(c, buf, sizeof buf) > 0) {
    }
    ::close(c);
  }

  int fd_[kPlaces] = {};
  int port_[kPlaces] = {};
  mutable std::mutex mu_;
  std::string reply_;
  std::vector<Arrival> arrivals_;
};

Places& Stage() {
  static Places places;
  return places;
}

// Where libcurl, following one redirect by itself, sends its second request.
std::vector<Arrival> LibcurlFollows(const std::string& url) {
  CURL* e = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Connection: close");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  (void)curl_easy_perform(e);
  curl_easy_cleanup(e);
  curl_slist_free_all(headers);
  return Stage().Arrivals();
}

KV_FUZZ_TARGET(http_redirect) {
  Places& places = Stage();
  std::string reply;
  for (char c : kelvanto::fuzz::AsText(data, size)) {
    if (c == 1) {
      reply += places.Base(kOther);
    } else if (c == 2) {
      reply += places.Base(kOrigin);
    } else {
      reply += c;
    }
  }
  const std::string start = places.Base(kOrigin) + "/start";
  places.Begin(reply);
  const std::vector<Arrival> libcurl = LibcurlFollows(start);
  // libcurl went no further than its own second request.
  const std::optional<Arrival> next = libcurl.size() > 1 ? std::optional(libcurl[1]) : std::nullopt;

  const http::Client client = http::NewNoKeepAliveTransport({.timeout = std::chrono::seconds(10)});
  for (const bool keyed : {false, true}) {
    places.Begin(reply);
    http::Request req = http::NewRequest("GET", start);
    if (keyed) req.SetHeader("X-Api-Key", "fuzz-key-0123456789");
    const auto got = client.Do(kelvanto::Context::Background(), req);
    const std::vector<Arrival> ours = places.Arrivals();
    KV_FUZZ_CHECK(!ours.empty() && ours[0].place == kOrigin && ours[0].target == "/start");
    if (ours.size() > 1) {
      // Followed: to where libcurl went, and with a key only within the origin.
      KV_FUZZ_CHECK(next && ours[1] == *next);
      KV_FUZZ_CHECK(!ours[1].keyed || ours[1].place == kOrigin);
    } else if (next && !keyed) {
      // libcurl followed a redirect the client did not: only when the client failed.
      KV_FUZZ_CHECK(!got);
    }
    for (const Arrival& a : ours) KV_FUZZ_CHECK(!a.keyed || a.place == kOrigin);
  }
  return 0;
}

}  // namespace kv_fuzz_http_redirect
