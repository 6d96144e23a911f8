/*
 * Runs a scripted HTTP/1.1 peer on blocking sockets. An accept thread hands each connection to a
 * Serve thread, which reads a request into a buffer, parses it, records it, lets the handler
 * answer through a ResponseWriter, and then decides whether to loop for another request. The
 * writer tracks what its head promised and what was sent, and that decides reuse. The request log,
 * handler, open sockets and thread list are shared under mu_, while stopping_ and an eventfd carry
 * the stop signal to the threads. SSE output is a thin layer over chunked writes.
 */
#include "tests/support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace kelvanto::testing {

namespace {

// Checked before a further read, so a buffer may pass 1 MiB by up to one 64 KiB read before the
// connection is given up.
constexpr size_t kMaxHeadBytes = 1 << 20;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool NameEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Looks for a token in a comma-separated header value, ignoring case and blanks. With "gzip,
// Chunked" and "chunked", the first pass compares "gzip", the second trims " Chunked" and matches.
bool ContainsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (NameEqual(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 529: return "Overloaded";
    default: return "Status";
  }
}

// Reads from the socket into buf; false at end of input or on error.
bool ReadSome(int fd, std::string& buf) {
  char tmp[65536];
  for (;;) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
    // A signal can interrupt recv without any fault on the connection, so the read is retried; 0
    // (end of input) and other errors fall through to false.
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Takes one CRLF-terminated line out of buf, without the CRLF. Bytes read past it stay in buf for
// the next call, so the readers of one connection must share the same buffer.
bool ReadLine(int fd, std::string& buf, std::string& line) {
  size_t end;
  while ((end = buf.find("\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHeadBytes || !ReadSome(fd, buf)) return false;
  }
  line = buf.substr(0, end);
  buf.erase(0, end + 2);
  return true;
}

// Appends to out instead of replacing it, which lets ReadChunkedBody gather successive chunks in
// one body.
bool ReadExactly(int fd, std::string& buf, size_t n, std::string& out) {
  while (buf.size() < n) {
    if (!ReadSome(fd, buf)) return false;
  }
  out.append(buf, 0, n);
  buf.erase(0, n);
  return true;
}

bool ReadChunkedBody(int fd, std::string& buf, std::string& body) {
  std::string line;
  for (;;) {
    if (!ReadLine(fd, buf, line)) return false;
    char* end = nullptr;
    // Parsing stops at the first non-hex character, so a chunk extension is ignored: "1a;x=1"
    // gives 26. A line with no leading number leaves end at its start and is rejected.
    unsigned long long size = std::strtoull(line.c_str(), &end, 16);
    if (end == line.c_str()) return false;
    if (size == 0) break;
    if (!ReadExactly(fd, buf, static_cast<size_t>(size), body)) return false;
    // Chunk data is followed by its own CRLF, so the line read here must be empty; anything else
    // means the size and the data disagree.
    if (!ReadLine(fd, buf, line) || !line.empty()) return false;
  }
  // Trailers are read and discarded; left in buf, they would be taken for the start of the next
  // request.
  do {  // trailer fields up to the blank line
    if (!ReadLine(fd, buf, line)) return false;
  } while (!line.empty());
  return true;
}

// Parses the request head (request line and header lines, without the blank line).
bool ParseHead(std::string_view head, RecordedRequest& req) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  // Two separate spaces are required. In "GET /v1/x?a=1 HTTP/1.1" they are at 3 and 13, giving the
  // target "/v1/x?a=1", which splits at '?' into path "/v1/x" and query "a=1".
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    size_t colon = h.find(':');
    // A header line without a colon is skipped and does not fail the request.
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(Trim(h.substr(colon + 1))));
  }
  return true;
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (NameEqual(n, name)) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (NameEqual(h.first, name)) return true;
  }
  return false;
}

std::vector<std::string> RecordedRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (NameEqual(n, name)) out.push_back(v);
  }
  return out;
}

// ---- ResponseWriter ----

ResponseWriter::ResponseWriter(FakeHttpServer* server, int fd, bool head_request)
    : server_(server), fd_(fd), head_request_(head_request) {}

// Loops because send may accept only part of the bytes. A failure is remembered in failed_, so
// open() turns false and later sends return at once. MSG_NOSIGNAL keeps a closed peer from raising
// SIGPIPE in the test process.
bool ResponseWriter::Send(std::string_view bytes) {
  if (!open()) return false;
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Besides sending the head, notes the framing it announces, which Complete later checks against
// what was sent.
bool ResponseWriter::WriteHead(int status, const HeaderList& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(Reason(status)) + "\r\n";
  for (const auto& [name, value] : headers) {
    head += name + ": " + value + "\r\n";
    if (NameEqual(name, "Content-Length")) content_length_ = std::strtoull(value.c_str(), nullptr, 10);
    if (NameEqual(name, "Transfer-Encoding") && ContainsToken(value, "chunked")) chunked_ = true;
  }
  head += "\r\n";
  // A 1xx head is interim, so it does not count as the response's head and a final one may follow.
  if (status >= 200) {
    head_sent_ = true;
    status_ = status;
  }
  return Send(head);
}

bool ResponseWriter::Write(std::string_view bytes) {
  body_sent_ += bytes.size();
  return Send(bytes);
}

bool ResponseWriter::Respond(int status, std::string_view body, HeaderList headers) {
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  if (!WriteHead(status, headers)) return false;
  // A HEAD answer keeps the Content-Length of the body it leaves out; sending the body would
  // corrupt the next response on the connection.
  if (head_request_) return true;
  return Write(body);
}

bool ResponseWriter::StartChunked(int status, HeaderList headers) {
  headers.emplace_back("Transfer-Encoding", "chunked");
  return WriteHead(status, headers);
}

bool ResponseWriter::WriteChunk(std::string_view data) {
  if (data.empty()) return open();  // an empty chunk would end the body
  // The size line is in hex: 26 bytes of data go out as "1a", CRLF, the data, CRLF.
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string frame = size;
  frame.append(data);
  frame += "\r\n";
  return Send(frame);
}

bool ResponseWriter::EndChunked() {
  chunked_done_ = true;
  return Send("0\r\n\r\n");
}

// Chunked framing is judged before Content-Length. A response with neither can end only by closing
// the connection, so it is not complete, except for HEAD, 204 and 304, which carry no body.
bool ResponseWriter::Complete() const {
  if (!head_sent_) return false;
  if (head_request_ || status_ == 204 || status_ == 304) return true;
  if (chunked_) return chunked_done_;
  return content_length_ && body_sent_ == *content_length_;
}

bool ResponseWriter::WaitClientClose(std::chrono::milliseconds max) {
  if (fd_ < 0) return false;
  // Only the peer's hang-up is asked for, not POLLIN, so bytes of a further request do not end the
  // wait. The eventfd ends it when the server stops.
  pollfd fds[2] = {{fd_, POLLRDHUP, 0}, {server_->wake_fd_, POLLIN, 0}};
  const auto until = std::chrono::steady_clock::now() + max;
  for (;;) {
    // Recomputed on each pass so that interrupted polls do not extend the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (fds[0].revents != 0) {
      // Marks the writer as no longer open, so further writes fail and Serve does not reuse the
      // connection.
      failed_ = true;
      return true;
    }
    return false;  // the server stops
  }
}

bool ResponseWriter::Pause(std::chrono::milliseconds d) {
  if (!open()) return false;
  if (WaitClientClose(d)) return false;
  // WaitClientClose returns false both when the time is up and when the server stops, so the flag
  // tells the two apart.
  return !server_->stopping();
}

void ResponseWriter::Drop() { server_->CloseConnection(fd_, true); }

void ResponseWriter::Close() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  server_->CloseConnection(fd_, false);
}

// ---- FakeHttpServer ----

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listen_fd_ < 0 || wake_fd_ < 0) throw std::runtime_error("fake server: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname then reads back which it was.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("fake server: bind/listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses both descriptors as soon as it runs.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
  Stop();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

void FakeHttpServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

// Serve runs this copy without holding mu_, so a handler may itself call requests() or SetHandler
// without deadlock. A replaced handler takes effect from the next lookup.
FakeHttpServer::Handler FakeHttpServer::HandlerCopy() const {
  std::lock_guard lock(mu_);
  return handler_;
}

std::string FakeHttpServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeHttpServer::URL(std::string_view path) const { return BaseURL() + std::string(path); }

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Only the first call does the work. The accept thread is joined before the sockets are shut down,
// so no connection can be added afterwards. Must not be called from a handler, since it would wait
// for its own thread.
void FakeHttpServer::Stop() {
  if (stopping_.exchange(true)) return;
  uint64_t one = 1;
  // The eventfd is never read back, so it stays readable and wakes every poll on it, including
  // ones begun later.
  [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& [conn, fd] : open_fds_) ::shutdown(fd, SHUT_RDWR);  // wakes blocked reads
    threads.swap(threads_);
  }
  // Joined without mu_, because the connection threads need that lock to finish in
  // CloseConnection.
  for (auto& t : threads) t.join();
}

void FakeHttpServer::AcceptLoop() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!stopping()) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (stopping()) {
      ::close(fd);
      return;
    }
    size_t conn = ++accepted_;
    // Registered under the lock before the thread starts, so Stop finds the socket and can wake a
    // read blocked on it.
    open_fds_[conn] = fd;
    threads_.emplace_back([this, fd, conn] { Serve(fd, conn); });
  }
}

// Sets the caller's fd to -1, which makes a repeated call harmless. Removing the entry and closing
// happen under one lock, so Stop cannot shut down a descriptor number that has already been
// reused.
void FakeHttpServer::CloseConnection(int& fd, bool reset) {
  std::lock_guard lock(mu_);
  if (fd < 0) return;
  if (reset) {
    // Lingering with a zero timeout makes close send a reset in place of the orderly FIN.
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  for (auto it = open_fds_.begin(); it != open_fds_.end(); ++it) {
    if (it->second == fd) {
      open_fds_.erase(it);
      break;
    }
  }
  ::close(fd);
  fd = -1;
}

// buf outlives the single request, so bytes that arrived early for the next one are kept and
// parsed on the next pass.
void FakeHttpServer::Serve(int fd, size_t connection) {
  std::string buf;
  while (!stopping()) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHeadBytes || !ReadSome(fd, buf)) {
        CloseConnection(fd, false);
        return;
      }
    }
    RecordedRequest req;
    req.connection = connection;
    if (!ParseHead(std::string_view(buf).substr(0, head_end), req)) break;
    buf.erase(0, head_end + 4);
    if (NameEqual(req.Header("Expect"), "100-continue")) {
      // Sent before the body is read, because such a client may hold the body back until it sees
      // this. The temporary writer leaves the state of the real response untouched.
      ResponseWriter(this, fd, false).Send("HTTP/1.1 100 Continue\r\n\r\n");
    }
    bool body_ok = true;
    if (ContainsToken(req.Header("Transfer-Encoding"), "chunked")) {
      req.chunked = true;
      body_ok = ReadChunkedBody(fd, buf, req.body);
    } else if (req.HasHeader("Content-Length")) {
      size_t n = std::strtoull(req.Header("Content-Length").c_str(), nullptr, 10);
      body_ok = ReadExactly(fd, buf, n, req.body);
    }
    // A request whose body was cut short or malformed is neither recorded nor passed to the
    // handler.
    if (!body_ok) break;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    ResponseWriter w(this, fd, req.method == "HEAD");
    Handler handler = HandlerCopy();
    try {
      if (handler) {
        handler(req, w);
      } else {
        w.Respond(404, "not found");
      }
    } catch (...) {
      // An exception from the handler reaches the client as a connection reset and does not escape
      // the thread, which would terminate the process.
      w.Drop();
    }
    // Drop and Close set the writer's descriptor to -1. Taking it back here keeps the final
    // CloseConnection from closing the same number twice.
    fd = w.fd_;
    const bool keep_alive = w.open() && w.Complete() && req.version == "HTTP/1.1" &&
                            !ContainsToken(req.Header("Connection"), "close");
    if (!keep_alive) break;
  }
  CloseConnection(fd, false);
}

// ---- SseWriter ----

bool SseWriter::Start(int status, HeaderList extra) {
  HeaderList headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return w_.StartChunked(status, headers);
}

// Splits data at newlines, since one SSE field cannot span lines: "a\nb" becomes "data: a" and
// "data: b", then the blank line that ends the event. Empty data still yields one empty "data: "
// line.
bool SseWriter::Event(std::string_view event, std::string_view data) {
  std::string frame;
  if (!event.empty()) frame += "event: " + std::string(event) + "\n";
  for (;;) {
    size_t nl = data.find('\n');
    frame += "data: " + std::string(data.substr(0, nl)) + "\n";
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  frame += "\n";
  return w_.WriteChunk(frame);
}

// A line starting with a colon is ignored by SSE readers, so this puts bytes on the stream without
// producing an event. The text should hold no newline, as only its first line gets the colon.
bool SseWriter::Comment(std::string_view text) { return w_.WriteChunk(": " + std::string(text) + "\n"); }

bool SseWriter::Raw(std::string_view bytes) { return w_.WriteChunk(bytes); }

bool SseWriter::End() { return w_.EndChunked(); }

}  // namespace kelvanto::testing
