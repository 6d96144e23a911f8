/*
 * Drives the fake HTTP server over a plain socket and checks what it puts on the wire and what it
 * records. A test starts a server with a handler, sends request bytes written out by hand, reads
 * the answer through RawClient's buffer and then, where needed, looks at the server's recorded
 * requests. The buffer carries surplus bytes from one read to the next, so responses must be read
 * in the order they were sent. The last test calls the multipart parser directly, with no socket.
 */
#include "tests/support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include <gtest/gtest.h>

namespace kelvanto::testing {
namespace {

// A bare socket client, so these checks do not depend on the HTTP client under test.
class RawClient {
 public:
  // The connect result is stored for the test to assert on, because a fatal gtest assertion
  // returns from its function and so cannot stand in a constructor.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{10, 0};  // bounds a read when the server misbehaves
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  // MSG_NOSIGNAL turns a write to a closed socket into an error that the assertion reports, where
  // a SIGPIPE would end the whole test program. The assertion leaves only Send, so the calling
  // test carries on.
  void Send(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }

  // Reads one response with a Content-Length body; returns head + body.
  std::string ReadResponse() {
    size_t head_end;
    // The buffer is searched before any read, since an earlier recv may already have brought in
    // this response.
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore()) return {};
    }
    std::string head = buf_.substr(0, head_end + 4);
    size_t len = 0;
    // The name and its separator take 16 characters, and stoul stops at the carriage return after
    // the digits. With no such header len stays 0 and only the head is returned.
    if (size_t p = head.find("Content-Length: "); p != std::string::npos) len = std::stoul(head.substr(p + 16));
    while (buf_.size() < head.size() + len) {
      if (!ReadMore()) return {};
    }
    std::string out = buf_.substr(0, head.size() + len);
    // Only this response is removed; bytes of a following one stay for the next call.
    buf_.erase(0, out.size());
    return out;
  }

  // Reads the head of the next response (up to the blank line).
  std::string ReadHead() {
    // An interim response such as 100 Continue has no body, so the blank line is its end and the
    // final response stays buffered.
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore()) return {};
    }
    std::string head = buf_.substr(0, head_end + 4);
    buf_.erase(0, head.size());
    return head;
  }

  // Everything up to the server's close; nullopt when the server keeps the connection
  // open (the read time-out bounds the wait).
  std::optional<std::string> ReadToEOF() {
    char tmp[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      // Bytes that ReadMore had already buffered are part of the result.
      if (n == 0) return std::exchange(buf_, {});
      if (n < 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  bool ReadMore() {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// The path comes without its query, so "/b?k=v&z=1" with body hello gives "POST /b hello". An
// empty body leaves the trailing space that the tests match.
FakeHttpServer::Handler Echo() {
  return [](const RecordedRequest& req, ResponseWriter& w) { w.Respond(200, req.method + " " + req.path + " " + req.body); };
}

TEST(FakeHttpServerTest, KeepsConnectionForNextRequestSoReuseIsVisible) {
  FakeHttpServer server(Echo());
  RawClient c(server.port());
  ASSERT_TRUE(c.connected());
  c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.ReadResponse().ends_with("GET /a "));
  c.Send("POST /b?k=v&z=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_TRUE(c.ReadResponse().ends_with("POST /b hello"));

  EXPECT_EQ(server.accepted_connections(), 1u);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].connection, 1u);
  EXPECT_EQ(reqs[1].connection, 1u);
  EXPECT_EQ(reqs[1].query, "k=v&z=1");
  // Sent as Content-Length and looked up in lower case: header lookup ignores case.
  EXPECT_EQ(reqs[1].Header("content-length"), "5");
}

TEST(FakeHttpServerTest, ClosesAfterConnectionCloseOrUndelimitedResponse) {
  struct Case {
    std::string name;
    std::string request;
    FakeHttpServer::Handler handler;
    std::string body_end;
  };
  // In the last two cases the client cannot tell where the body ends, so closing the connection is
  // the only end mark the server can give.
  const std::vector<Case> cases = {
      {"client asked to close", "GET /c HTTP/1.1\r\nConnection: close\r\n\r\n", Echo(), "GET /c "},
      {"body without length", "GET / HTTP/1.1\r\n\r\n",
       [](const RecordedRequest&, ResponseWriter& w) {
         w.WriteHead(200, {});
         w.Write("until close");
       },
       "until close"},
      {"chunked body not ended", "GET / HTTP/1.1\r\n\r\n",
       [](const RecordedRequest&, ResponseWriter& w) {
         w.StartChunked(200);
         w.WriteChunk("part");
       },
       "4\r\npart\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeHttpServer server(tc.handler);
    RawClient c(server.port());
    ASSERT_TRUE(c.connected());
    c.Send(tc.request);
    auto all = c.ReadToEOF();
    ASSERT_TRUE(all.has_value()) << "server kept the connection open";
    EXPECT_TRUE(all->ends_with(tc.body_end)) << *all;
  }
}

TEST(FakeHttpServerTest, DecodesChunkedRequestBodyAndAnswersExpectContinue) {
  FakeHttpServer server(Echo());
  RawClient c(server.port());
  ASSERT_TRUE(c.connected());
  c.Send("PUT /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n");
  c.Send("3\r\nabc\r\n");
  // Chunk sizes are hexadecimal, so "a" announces ten bytes and the body comes to 3 + 10 = 13. The
  // chunk extension and the trailer must not leak into it.
  c.Send("a;ext=1\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n");
  std::string first = c.ReadHead();
  EXPECT_TRUE(first.starts_with("HTTP/1.1 100 Continue")) << first;
  EXPECT_TRUE(c.ReadResponse().ends_with("PUT /up abc0123456789"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].chunked);
  EXPECT_EQ(reqs[0].body, "abc0123456789");
}

TEST(FakeHttpServerTest, ParseMultipartReadsFieldsAndFiles) {
  const std::string body =
      "preamble\r\n--b0undary\r\n"
      "Content-Disposition: form-data; name=\"purpose\"\r\n\r\n"
      "ocr\r\n--b0undary\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a b.png\"\r\n"
      "Content-Type: image/png\r\n\r\n"
      "\x89PNG\r\n--b0und\r\n--b0undary--\r\n";
  auto parts = ParseMultipart("multipart/form-data; boundary=\"b0undary\"", body);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "purpose");
  EXPECT_EQ((*parts)[0].data, "ocr");
  EXPECT_EQ((*parts)[0].filename, "");
  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].filename, "a b.png");
  EXPECT_EQ((*parts)[1].content_type, "image/png");
  // P is not a hexadecimal digit, so the escape ends after 89 and the literal starts with that
  // single byte.
  EXPECT_EQ((*parts)[1].data, "\x89PNG\r\n--b0und");  // a near-delimiter inside data stays data

  EXPECT_FALSE(ParseMultipart("multipart/form-data", body).has_value());
  // The last 14 bytes are the closing delimiter line, "--b0undary--" and its line break. Without
  // it the form is incomplete and must be refused as a whole.
  EXPECT_FALSE(ParseMultipart("multipart/form-data; boundary=b0undary", body.substr(0, body.size() - 14)).has_value());
}

}  // namespace
}  // namespace kelvanto::testing
