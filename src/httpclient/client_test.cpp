/*
 * Drives the HTTP client against real local servers, whose handlers script each answer and record
 * what arrived, so both ends of an exchange can be checked. A test sets up a handler, makes a
 * blocking or streamed call, and then compares the result with the server's record of requests and
 * connections. Handlers run concurrently with the test body, so the tests that stall or cut an
 * exchange order the two sides with one-shot signals. Objects that a handler captures by reference
 * are declared before its server and so outlive it. Error texts are compared with their method and
 * URL prefix, which callback errors do not get.
 */
#include "httpclient/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "httpclient/sse.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_home.h"

namespace kelvanto::httpclient {
namespace {

using kelvanto::testing::FakeHttpServer;
using kelvanto::testing::RecordedRequest;
using kelvanto::testing::ResponseWriter;
using kelvanto::testing::SseWriter;
using std::chrono::milliseconds;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Bounds every wait of a test on the other side, so a fault fails instead of hanging.
constexpr auto kBound = 10s;

// Builds options inside an expression, so a table row can hold them. The setter starts from the
// defaults: a row that sets only timeout = 200ms keeps the connect time-out of 30 s.
ClientOptions Options(auto&& set) {
  ClientOptions o;
  set(o);
  return o;
}

// One-shot signal between a handler and the test body.
struct Signal {
  std::promise<void> p;
  // Initialised from p, so it must stay declared after it. A shared future can be waited on
  // repeatedly, whereas get_future may be called just once per promise.
  std::shared_future<void> f = p.get_future().share();
  std::atomic<bool> fired{false};
  void Fire() {
    // Setting a promise twice throws, and chunk callbacks or handlers may fire again. The exchange
    // lets the first caller through and turns later calls into no-ops.
    if (!fired.exchange(true)) p.set_value();
  }
  // Gives false when 10 s pass without Fire, so callers assert on the result. It does not reset
  // the signal: once fired, later waits return true at once.
  bool Wait() const { return f.wait_for(kBound) == std::future_status::ready; }
};

// Failure message for assertions on a Result. The error is read only when there is no value, so it
// can be streamed whatever the outcome.
template <class T>
std::string Text(const Result<T>& r) {
  return r ? std::string("ok") : r.error().text();
}

TEST(ClientTest, EachRequestOnItsOwnConnectionWithConnectionClose) {
  // Echoing the body in the POST answer lets one comparison cover both directions, request and
  // response.
  FakeHttpServer server([](const RecordedRequest& req, ResponseWriter& w) {
    if (req.method == "POST") {
      w.Respond(201, "made " + req.body, {{"X-Reply", "r1"}, {"Content-Type", "text/plain"}});
    } else {
      w.Respond(500, "broken");
    }
  });
  Client client = NewNoKeepAliveTransport();
  auto ctx = Context::Background();

  auto get = client.Do(ctx, NewRequest("GET", server.URL("/a?x=1")));
  ASSERT_TRUE(get) << Text(get);
  EXPECT_EQ(get->status, 500);  // a status outside 2xx is an answer, not an error
  EXPECT_EQ(get->body, "broken");

  // The multi-byte text must arrive unchanged both ways, so a length counted in characters instead
  // of bytes would show up as a cut body.
  Request post = NewRequest("POST", server.URL("/b"), R"({"k":"中文"})");
  post.AddHeader("X-First", "1").AddHeader("Content-Type", "application/json").AddHeader("X-Last", "2");
  post.AddHeader("Connection", "keep-alive");  // never honoured
  auto made = client.Do(ctx, post);
  ASSERT_TRUE(made) << Text(made);
  EXPECT_EQ(made->status, 201);
  EXPECT_EQ(made->reason, "Created");
  EXPECT_EQ(made->proto, "HTTP/1.1");
  // The server sent X-Reply; the lookup by x-reply relies on header names being matched without
  // regard to case.
  EXPECT_EQ(made->Header("x-reply"), "r1");
  EXPECT_EQ(made->body, R"(made {"k":"中文"})");

  // The server keeps connections open when allowed, so reuse would show here.
  EXPECT_EQ(server.accepted_connections(), 2u);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Two accepted connections could still carry both requests on one of them, so the connection
  // each request came in on is compared as well.
  EXPECT_NE(reqs[0].connection, reqs[1].connection);
  for (const auto& r : reqs) {
    // Comparing the whole list of values also catches a second Connection header: the caller's
    // keep-alive has to be replaced, not sent next to close.
    EXPECT_EQ(r.HeaderValues("Connection"), std::vector<std::string>{"close"}) << r.method;
    // libcurl can add Expect: 100-continue to an upload by itself, which makes it wait for an
    // interim answer before sending the body.
    EXPECT_FALSE(r.HasHeader("Expect"));
  }
  EXPECT_EQ(reqs[0].query, "x=1");
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[1].body, R"({"k":"中文"})");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  // Header order on the wire has to follow the order of the AddHeader calls. The filter drops the
  // other headers, such as the Content-Type set between these two.
  std::vector<std::string> names;
  for (const auto& [n, v] : reqs[1].headers) {
    if (n.starts_with("X-")) names.push_back(n);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"X-First", "X-Last"}));
}

// Eight threads with five requests each share one const Client. Each path is unique and comes back
// as the body, so an answer handed to the wrong thread would lower the count of 40.
TEST(ClientTest, SafeFromManyThreadsAtOnce) {
  FakeHttpServer server([](const RecordedRequest& req, ResponseWriter& w) { w.Respond(200, req.path); });
  const Client client = NewNoKeepAliveTransport();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes t while earlier threads are
    // still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto r = client.Do(Context::Background(), NewRequest("GET", server.URL(path)));
        if (r && r->body == path) ++good;
      }
    });
  }
  // Joining comes before the count is read, and before the client and server that the threads
  // refer to go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
  EXPECT_EQ(server.accepted_connections(), 40u);
}

TEST(ClientTest, BodyOverTheCapFailsAsTooLarge) {
  struct Case {
    std::string name;
    size_t cap;
    size_t body;
    bool chunked;
  };
  // The cap is inclusive: 1024 bytes pass under a cap of 1024 and 1025 fail. A chunked answer
  // announces no length, so there the excess can only be noticed while the body is arriving.
  const std::vector<Case> cases = {
      {"exactly the cap", 1024, 1024, false},
      {"one byte over", 1024, 1025, false},
      {"one byte over, chunked", 1024, 1025, true},
      {"default cap", kDefaultMaxBodyBytes, kDefaultMaxBodyBytes + 1, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeHttpServer server([&](const RecordedRequest&, ResponseWriter& w) {
      const std::string body(tc.body, 'x');
      if (!tc.chunked) {
        w.Respond(200, body);
        return;
      }
      w.StartChunked(200);
      // Sends pieces of 64 KiB, and substr shortens the last one. The default-cap case, 10 MiB
      // plus one byte, makes 160 full chunks and one of a single byte; the 1025-byte body fits in
      // one chunk.
      for (size_t i = 0; i < body.size(); i += 64 * 1024) w.WriteChunk(std::string_view(body).substr(i, 64 * 1024));
      w.EndChunked();
    });
    Client client(Options([&](ClientOptions& o) { o.max_body_bytes = tc.cap; }));
    const std::string url = server.URL("/big");
    auto r = client.Do(Context::Background(), NewRequest("GET", url));
    if (tc.body <= tc.cap) {
      ASSERT_TRUE(r) << Text(r);
      EXPECT_EQ(r->body.size(), tc.body);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrorKind::kTooLarge));
    // The text names the cap, not the size of the body, which the client need not know when it
    // gives up.
    EXPECT_EQ(r.error().text(), "Get \"" + url + "\": response body exceeds " + std::to_string(tc.cap) + " bytes");
  }
}

// Server behaviours that stall at some point until the client hangs up.
enum class Stall { kBeforeHead, kAfterFirstChunk };

// Plays the server side of a stall. For kBeforeHead it writes nothing at all; for kAfterFirstChunk
// it sends the head and one event. It then reports that the stall is reached and blocks until the
// client hangs up or kBound passes, leaving the outcome in client_closed.
void StallingHandler(Stall where, const RecordedRequest&, ResponseWriter& w, Signal& reached,
                     std::atomic<bool>& client_closed) {
  if (where == Stall::kAfterFirstChunk) {
    w.StartChunked(200, {{"Content-Type", "text/event-stream"}});
    w.WriteChunk("data: first\n\n");
  }
  // Fired before the blocking wait, since the test acts on this signal and its action is what ends
  // the wait.
  reached.Fire();
  client_closed = w.WaitClientClose(kBound);
}

TEST(ClientTest, CancelledRequestReturnsAtOnceAndHangsUp) {
  for (Stall where : {Stall::kBeforeHead, Stall::kAfterFirstChunk}) {
    SCOPED_TRACE(where == Stall::kBeforeHead ? "before head" : "after first chunk");
    Signal reached, got_chunk, done;
    std::atomic<bool> client_closed{false};
    FakeHttpServer server([&](const RecordedRequest& req, ResponseWriter& w) {
      StallingHandler(where, req, w, reached, client_closed);
      done.Fire();
    });
    auto [ctx, cancel] = Context::Background().WithCancel();
    const std::string url = server.URL("/stream");
    // The async policy forces a separate thread; a deferred call would not start until get(), and
    // reached would never fire. The context is stored in the task as its own capture.
    auto call = std::async(std::launch::async, [&, ctx = ctx] {
      return NewNoKeepAliveTransport().Stream(ctx, NewRequest("POST", url, "{}"), nullptr, [&](std::string_view) {
        got_chunk.Fire();
        return Ok();
      });
    });
    // Cancel while the server holds the exchange open: before the head, or mid-stream
    // once the client has the first chunk.
    ASSERT_TRUE(reached.Wait());
    // reached only says that the server has written the chunk. got_chunk says that the client has
    // it, so the cancel really falls in the middle of the stream.
    if (where == Stall::kAfterFirstChunk) {
      ASSERT_TRUE(got_chunk.Wait());
    }
    cancel();
    // The bounded wait comes before get(), which would block without limit if cancelling had no
    // effect.
    ASSERT_EQ(call.wait_for(kBound), std::future_status::ready) << "cancel did not stop the request";
    auto r = call.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrorKind::kCanceled));
    EXPECT_EQ(r.error().text(), "Post \"" + url + "\": context canceled");
    // The call can return before the server notices the closed connection. done fires after
    // client_closed is assigned, so the flag is read only once it is final.
    ASSERT_TRUE(done.Wait());
    EXPECT_TRUE(client_closed.load()) << "the client did not close the connection";
  }
}

// The context has ended before Do is called, so the client must check it before connecting: zero
// accepted connections, not merely an unanswered request.
TEST(ClientTest, AlreadyCancelledContextSendsNothing) {
  FakeHttpServer server;
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto r = NewNoKeepAliveTransport().Do(ctx, NewRequest("GET", server.URL("/")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrorKind::kCanceled));
  EXPECT_EQ(server.accepted_connections(), 0u);
}

TEST(ClientTest, TimeOutsEndStalledExchanges) {
  struct Case {
    std::string name;
    Stall where;
    ClientOptions options;
    milliseconds ctx_timeout;
    bool stream;
    std::string want;  // error text after the method and URL
  };
  // Where a row sets two limits, one is 200 ms and the other 10 s, so the expected text shows
  // which one ended the exchange. A ctx_timeout of 0ms means a context without a deadline, and the
  // last row leaves the options at their defaults so that only the context can expire.
  const std::vector<Case> cases = {
      {"whole exchange, no head", Stall::kBeforeHead, Options([](auto& o) { o.timeout = 200ms; }), 0ms, false,
       "request timed out after 200ms"},
      {"whole exchange, body stalls", Stall::kAfterFirstChunk, Options([](auto& o) { o.timeout = 200ms; }), 0ms,
       false, "request timed out after 200ms"},
      {"waiting for the head", Stall::kBeforeHead,
       Options([](auto& o) {
         o.response_timeout = 200ms;
         o.idle_timeout = 10s;
       }),
       0ms, true, "no response within 200ms"},
      {"silence in the stream", Stall::kAfterFirstChunk,
       Options([](auto& o) {
         o.response_timeout = 10s;
         o.idle_timeout = 200ms;
       }),
       0ms, true, "no data received for 200ms"},
      {"context deadline", Stall::kAfterFirstChunk, ClientOptions{}, 200ms, true, "context deadline exceeded"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Signal reached, done;
    std::atomic<bool> client_closed{false};
    FakeHttpServer server([&](const RecordedRequest& req, ResponseWriter& w) {
      StallingHandler(tc.where, req, w, reached, client_closed);
      done.Fire();
    });
    Context ctx = tc.ctx_timeout.count() > 0 ? Context::Background().WithTimeout(tc.ctx_timeout) : Context::Background();
    const Client client(tc.options);
    const std::string url = server.URL("/slow");
    std::string received;
    Result<Response> r;
    if (tc.stream) {
      r = client.Stream(ctx, NewRequest("GET", url), nullptr, [&](std::string_view c) {
        received.append(c);
        return Ok();
      });
      // Data delivered before the time-out stays with the caller although the call fails. With
      // kBeforeHead there is no chunk to compare.
      if (tc.where == Stall::kAfterFirstChunk) {
        EXPECT_EQ(received, "data: first\n\n");
      }
    } else {
      r = client.Do(ctx, NewRequest("GET", url));
    }
    ASSERT_FALSE(r);
    // All five rows share one error kind, so only the text below tells the limits apart.
    EXPECT_TRUE(is(r.error(), ErrorKind::kDeadline));
    EXPECT_EQ(r.error().text(), "Get \"" + url + "\": " + tc.want);
    ASSERT_TRUE(done.Wait());
    EXPECT_TRUE(client_closed.load());
  }
}

TEST(ClientTest, SlowButSteadyStreamOutlivesTheIdleTimeOut) {
  const std::vector<std::string> pieces = {"你好", "，", "世界", "🙂", "再见"};
  FakeHttpServer server([&](const RecordedRequest&, ResponseWriter& w) {
    SseWriter sse(w);
    sse.Start();
    for (int round = 0; round < 3; ++round) {
      for (const auto& p : pieces) {
        // A false result ends the handler early, without the closing event, and the event count
        // below would then fall short.
        if (!w.Pause(40ms)) return;
        sse.Event("delta", R"({"text":")" + p + R"("})");
      }
    }
    sse.Done();
    sse.End();
  });
  // 15 pauses of 40 ms: the stream lasts well past the idle time-out but is never silent
  // for that long.
  Client client(Options([](auto& o) {
    // The pauses add up to at least 600 ms, twice either limit. A response time-out that kept
    // running after the head, or an idle time-out not restarted by new data, would break this
    // stream.
    o.response_timeout = 300ms;
    o.idle_timeout = 300ms;
  }));
  SseParser parser;
  std::vector<SseEvent> events;
  int heads = 0;
  auto r = client.Stream(
      Context::Background(), NewRequest("POST", server.URL("/v1/chat/completions"), "{}"),
      [&](const Response& head) {
        ++heads;
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.Header("content-type"), "text/event-stream");
        return Ok();
      },
      [&](std::string_view chunk) {
        // Chunk borders need not match event borders, so one parser lives across all calls. What
        // Feed returns becomes the callback's status, and a parse error would thus end the
        // exchange.
        return parser.Feed(chunk, [&](const SseEvent& e) {
          events.push_back(e);
          return Ok();
        });
      });
  ASSERT_TRUE(r) << Text(r);
  EXPECT_EQ(heads, 1);
  // Three rounds of five pieces give 15 delta events, and the closing [DONE] makes 16.
  ASSERT_EQ(events.size(), 16u);
  std::string text;
  for (size_t i = 0; i < 15; ++i) {
    EXPECT_EQ(events[i].type, "delta");
    text += events[i].data;
  }
  EXPECT_EQ(events.back().data, "[DONE]");
  std::string want;
  for (int round = 0; round < 3; ++round) {
    for (const auto& p : pieces) want += R"({"text":")" + p + R"("})";
  }
  EXPECT_EQ(text, want);
}

TEST(ClientTest, MultipartUploadArrivesPartByPart) {
  kelvanto::testing::TempDir dir;
  // The blank in the name checks that the file name survives the part's header.
  const auto path = dir.path() / "scan page.pdf";
  // The data holds a line that looks like a boundary, a NUL and a non-UTF-8 byte. The s suffix
  // keeps the length; built from a plain C string, the text would stop at the NUL.
  const std::string pdf = "%PDF-1.4\r\n--not-a-boundary\r\n\x00\xff binary"s;
  ASSERT_TRUE(base::WriteFile(path, pdf));
  FakeHttpServer server([](const RecordedRequest&, ResponseWriter& w) { w.Respond(200, "{}"); });

  Request req = NewRequest("POST", server.URL("/ocr"));
  req.AddHeader("Authorization", "Bearer k");
  // emplace creates the form inside the request and returns a reference to it, so the chained
  // calls fill it in place and in the order in which the parts must arrive.
  req.multipart.emplace()
      .AddField("model", "ocr-1")
      .AddFile("image", "p.png", "\x89PNG\r\n\x1a\n"s, "image/png")
      .AddFileFromPath("file", path, "application/pdf");
  auto r = NewNoKeepAliveTransport().Do(Context::Background(), req);
  ASSERT_TRUE(r) << Text(r);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string content_type = reqs[0].Header("Content-Type");
  EXPECT_TRUE(content_type.starts_with("multipart/form-data; boundary=")) << content_type;
  // Splits the body by the boundary named in the received header, so header and body must agree
  // before any part can be compared.
  auto parts = kelvanto::testing::ParseMultipart(content_type, reqs[0].body);
  ASSERT_TRUE(parts.has_value()) << reqs[0].body;
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "model");
  EXPECT_EQ((*parts)[0].data, "ocr-1");
  EXPECT_EQ((*parts)[0].filename, "");
  EXPECT_EQ((*parts)[1].name, "image");
  EXPECT_EQ((*parts)[1].filename, "p.png");
  EXPECT_EQ((*parts)[1].content_type, "image/png");
  EXPECT_EQ((*parts)[1].data, "\x89PNG\r\n\x1a\n"s);
  EXPECT_EQ((*parts)[2].name, "file");
  // Only the last path component is sent; the temporary directory stays out of the request.
  EXPECT_EQ((*parts)[2].filename, "scan page.pdf");
  EXPECT_EQ((*parts)[2].content_type, "application/pdf");
  EXPECT_EQ((*parts)[2].data, pdf);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer k");
  EXPECT_EQ(reqs[0].Header("Connection"), "close");
}

TEST(ClientTest, RequestsThatCannotBeSent) {
  // A port nobody listens on: bind one, then release it.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves the port at 0, which makes the kernel pick a free one at bind;
  // getsockname then reads it back for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  ::close(probe);

  // This request and the next are expected to fail with kInvalid and kNotExist rather than
  // kUnavailable, so their faults have to be found before the connection is tried.
  Request both = NewRequest("POST", "http://127.0.0.1:1/u", "raw");
  both.multipart.emplace().AddField("a", "b");
  Request missing_file = NewRequest("POST", "http://127.0.0.1:1/u");
  missing_file.multipart.emplace().AddFileFromPath("file", "/nonexistent/kv/a.pdf");

  struct Case {
    std::string name;
    Request req;
    ErrorKind kind;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"connection refused", NewRequest("POST", closed_url, "{}"), ErrorKind::kUnavailable,
       "Post \"" + closed_url + "\": "},
      {"not http", NewRequest("GET", "ftp://127.0.0.1/x"), ErrorKind::kInvalid, "Get \"ftp://127.0.0.1/x\": "},
      {"body and form at once", both, ErrorKind::kInvalid,
       "Post \"http://127.0.0.1:1/u\": request has both a body and a multipart form"},
      {"file to upload missing", missing_file, ErrorKind::kNotExist,
       "Post \"http://127.0.0.1:1/u\": open /nonexistent/kv/a.pdf: no such file or directory"},
  };
  // Only the start of the text is compared, because the cause of a refused connection is worded by
  // the layers below. The other rows spell out more of it.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = NewNoKeepAliveTransport().Do(Context::Background(), tc.req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), tc.kind)) << r.error().text();
    EXPECT_TRUE(r.error().text().starts_with(tc.want_prefix)) << r.error().text();
  }
}

TEST(ClientTest, ConnectionLostMidStreamFailsAfterDeliveringWhatArrived) {
  enum class End { kReset, kCloseChunked, kCloseShortOfLength };
  struct Case {
    std::string name;
    End end;
  };
  // Three ways to lose a body. The chunked one lacks its final zero-size chunk, and the last one
  // promises 100 bytes but delivers 6. In both, an orderly close must still count as a failure,
  // not as the end of the body.
  const std::vector<Case> cases = {
      {"reset", End::kReset},
      {"closed inside a chunked body", End::kCloseChunked},
      {"closed short of Content-Length", End::kCloseShortOfLength},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Signal got_both;
    FakeHttpServer server([&](const RecordedRequest&, ResponseWriter& w) {
      if (tc.end == End::kCloseShortOfLength) {
        w.WriteHead(200, {{"Content-Length", "100"}});
        w.Write("one");
        w.Write("two");
      } else {
        w.StartChunked(200);
        w.WriteChunk("one");
        w.WriteChunk("two");
      }
      // End the connection only once the client holds both pieces.
      if (!got_both.Wait()) return;
      // A reset can discard bytes the receiver has not read yet, so ending earlier could lose
      // "two" and make the comparison depend on timing.
      if (tc.end == End::kReset) {
        w.Drop();
      } else {
        w.Close();
      }
    });
    const std::string url = server.URL("/s");
    std::string received;
    int heads = 0;
    auto r = NewNoKeepAliveTransport().Stream(
        Context::Background(), NewRequest("GET", url),
        [&](const Response& head) {
          ++heads;
          EXPECT_EQ(head.status, 200);
          return Ok();
        },
        [&](std::string_view c) {
          received.append(c);
          // The two writes may arrive as one piece or several, so the collected text is compared
          // instead of counting calls.
          if (received == "onetwo") got_both.Fire();
          return Ok();
        });
    ASSERT_FALSE(r) << "a cut-off body was reported as complete";
    EXPECT_EQ(received, "onetwo");
    EXPECT_EQ(heads, 1);
    EXPECT_TRUE(r.error().text().starts_with("Get \"" + url + "\": ")) << r.error().text();
  }
}

TEST(ClientTest, CallbackErrorsEndTheExchangeUnchanged) {
  Signal done;
  std::atomic<bool> client_closed{false};
  FakeHttpServer server([&](const RecordedRequest& req, ResponseWriter& w) {
    // The server sends one chunk and then waits, so the exchange can end early only from the
    // client side. The path picks the status: 401 for the refused head, 200 for the stopped
    // stream.
    w.StartChunked(req.path == "/bad" ? 401 : 200);
    w.WriteChunk("data: a\n\n");
    client_closed = w.WaitClientClose(kBound);
    done.Fire();
  });
  // Refusing the head (say, an error status) and stopping on a chunk both end at once.
  auto refused = NewNoKeepAliveTransport().Stream(
      Context::Background(), NewRequest("GET", server.URL("/bad")),
      [](const Response& head) -> Status { return Err("API error (status {})", head.status); },
      [](std::string_view) -> Status {
        // The first chunk may already have arrived along with the head, yet it must not be
        // delivered once the head callback has failed.
        ADD_FAILURE() << "chunk after a refused head";
        return Ok();
      });
  ASSERT_FALSE(refused);
  // The whole text is compared: a callback error comes back without the method and URL prefix that
  // the client's own errors carry.
  EXPECT_EQ(refused.error().text(), "API error (status 401)");
  // Waiting here also finishes the first exchange before the second one reuses done and
  // client_closed.
  ASSERT_TRUE(done.Wait());
  EXPECT_TRUE(client_closed.load());

  // A null head callback is accepted, and here the error comes from the chunk callback instead.
  auto stopped = NewNoKeepAliveTransport().Stream(Context::Background(), NewRequest("GET", server.URL("/ok")), nullptr,
                                                  [](std::string_view) -> Status { return Err("enough"); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "enough");
}

TEST(ClientTest, RedirectsAndEmptyBodiesGiveOneFinalHead) {
  // The redirect carries a body of its own, "moved", and a relative Location, so the client has to
  // drop the one and resolve the other against the request's URL.
  FakeHttpServer server([](const RecordedRequest& req, ResponseWriter& w) {
    if (req.path == "/old") {
      w.Respond(302, "moved", {{"Location", "/new"}});
    } else if (req.path == "/new") {
      w.Respond(200, "here");
    } else {
      w.Respond(204, "");
    }
  });
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  for (const Case& tc : {Case{"/old", 200, "here"}, Case{"/empty", 204, ""}}) {
    SCOPED_TRACE(tc.path);
    std::vector<int> heads;
    std::string body;
    auto r = NewNoKeepAliveTransport().Stream(
        Context::Background(), NewRequest("GET", server.URL(tc.path)),
        [&](const Response& head) {
          heads.push_back(head.status);
          return Ok();
        },
        [&](std::string_view c) {
          body.append(c);
          return Ok();
        });
    ASSERT_TRUE(r) << Text(r);
    EXPECT_EQ(r->status, tc.status);
    // Exactly one head is reported, the final one: the 302 stays hidden, and the 204 is reported
    // although no chunk follows to trigger it.
    EXPECT_EQ(heads, std::vector<int>{tc.status});
    EXPECT_EQ(body, tc.body);
  }
  auto reqs = server.requests();
  // /old costs two requests, itself and /new, and /empty costs one.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(server.accepted_connections(), 3u);  // the redirect, too, on a new connection
  EXPECT_EQ(reqs[1].path, "/new");
  EXPECT_EQ(reqs[1].Header("Connection"), "close");
}

// A header the caller set goes wherever libcurl follows a redirect; only the ones that say
// nothing about who asks may go to another origin. A request with any other one refuses
// the redirect and sends nothing there.
TEST(ClientTest, ARedirectToAnotherOriginCarriesNoCallerCredential) {
  FakeHttpServer other([](const RecordedRequest&, ResponseWriter& w) { w.Respond(200, "elsewhere"); });
  // The two servers run at once on different ports, which alone makes this another origin.
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/take";
  FakeHttpServer server([&](const RecordedRequest& req, ResponseWriter& w) {
    if (req.path == "/away") {
      // 307 repeats the method and body, so without the refusal the POST would go out again in
      // full to the other server.
      w.Respond(307, "", {{"Location", elsewhere}});
    } else if (req.path == "/near") {
      w.Respond(307, "", {{"Location", "/here"}});
    } else {
      w.Respond(200, "here");
    }
  });
  struct Case {
    std::string name, method, path;
    Headers headers;
    bool followed;
  };
  // The last row spells user-agent in lower case, so the list of harmless headers must be matched
  // without regard to case. In the first row the harmless Content-Type does not make up for the
  // key beside it.
  const std::vector<Case> cases = {
      {"api key, other origin", "POST", "/away", {{"X-Api-Key", "sk-secret-1"}, {"Content-Type", "application/json"}}, false},
      {"authorization, other origin", "GET", "/away", {{"Authorization", "Bearer sk-secret-2"}}, false},
      {"api key, same origin", "POST", "/near", {{"X-Api-Key", "sk-secret-3"}}, true},
      {"plain headers, other origin", "GET", "/away", {{"Accept", "text/plain"}, {"user-agent", "t/1"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The other server lives across all rows, so a refusal is checked as no growth in its record,
    // not as an empty one.
    const size_t before = other.requests().size();
    Request req = NewRequest(c.method, server.URL(c.path), c.method == "POST" ? "{}" : "");
    req.headers = c.headers;
    auto r = NewNoKeepAliveTransport().Do(Context::Background(), req);
    if (!c.followed) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find("redirect to another origin refused"), std::string::npos) << r.error().text();
      EXPECT_NE(r.error().text().find("localhost"), std::string::npos) << r.error().text();
      EXPECT_EQ(other.requests().size(), before);
      continue;
    }
    ASSERT_TRUE(r) << Text(r);
    EXPECT_EQ(r->status, 200);
  }
  // Nothing that reached the other origin held a credential.
  for (const RecordedRequest& got : other.requests()) {
    EXPECT_FALSE(got.HasHeader("X-Api-Key")) << got.target;
    EXPECT_FALSE(got.HasHeader("Authorization")) << got.target;
  }
  // One of the three rows aimed at the other origin may be followed, the one with plain headers.
  EXPECT_EQ(other.requests().size(), 1u);
  // Within its origin the request keeps its headers.
  bool kept = false;
  for (const RecordedRequest& got : server.requests()) kept = kept || (got.path == "/here" && got.Header("X-Api-Key") == "sk-secret-3");
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace kelvanto::httpclient

namespace kelvanto::httpclient {
namespace {

// A head as a peer may spell it: the status line with two blanks, an empty or blank first
// Location before the real one. Whether a redirect is followed, and where, is what libcurl
// reads of it; a request with a key still goes nowhere else, one without follows.
TEST(ClientTest, RedirectsAreReadAsLibcurlReadsThem) {
  FakeHttpServer other([](const RecordedRequest&, ResponseWriter& w) { w.Respond(200, "elsewhere"); });
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/take";
  const std::vector<std::pair<std::string, std::string>> heads = {
      {"two blanks", "HTTP/1.1  302 Found\r\nLocation: {}\r\n"},
      {"empty first Location", "HTTP/1.1 302 Found\r\nLocation:\r\nLocation: {}\r\n"},
      {"blank first Location", "HTTP/1.1 302 Found\r\nLocation:  \r\nLocation: {}\r\n"},
      {"tab as first Location", "HTTP/1.1 307 Temporary Redirect\r\nLocation:\t\r\nLocation: {}\r\n"},
  };
  // The handler reads these two strings while the test body writes them. Both are set before each
  // call and left alone until it returns, so a request sees the pair meant for it.
  std::string head;  // what the server answers on /raw, with "{}" for the target
  std::string target;
  FakeHttpServer server([&](const RecordedRequest& req, ResponseWriter& w) {
    if (req.path != "/raw") {
      w.Respond(200, "here");
      return;
    }
    std::string h = head;
    h.replace(h.find("{}"), 2, target);
    // Written raw because the odd spelling is the point of the test. The length of 5 matches
    // "moved", and the blank line ends the head that the table rows leave open.
    w.Write(h + "Content-Length: 5\r\n\r\nmoved");
    w.Close();
  });
  // Four spellings, two targets and with or without a key give 16 exchanges. Only the four with a
  // key and another origin are refused.
  for (const auto& [name, spelled] : heads) {
    for (const bool same_origin : {false, true}) {
      for (const bool with_key : {true, false}) {
        SCOPED_TRACE(name + (same_origin ? ", same origin" : ", other origin") + (with_key ? ", key" : ", no key"));
        head = spelled;
        target = same_origin ? "/here" : elsewhere;
        const size_t before = other.requests().size();
        Request req = NewRequest("GET", server.URL("/raw"));
        if (with_key) req.SetHeader("X-Api-Key", "sk-head-0123456789");
        auto r = NewNoKeepAliveTransport().Do(Context::Background(), req);
        if (with_key && !same_origin) {
          ASSERT_FALSE(r);
          EXPECT_NE(r.error().text().find("redirect to another origin refused"), std::string::npos) << r.error().text();
          EXPECT_EQ(other.requests().size(), before);
          continue;
        }
        ASSERT_TRUE(r) << Text(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, same_origin ? "here" : "elsewhere");
        // Followed requests must reach exactly the server that was named: the other server's
        // record grows by one for another origin and not at all for the same one.
        EXPECT_EQ(other.requests().size(), before + (same_origin ? 0 : 1));
      }
    }
  }
  for (const RecordedRequest& got : other.requests()) EXPECT_FALSE(got.HasHeader("X-Api-Key")) << got.target;
  size_t kept = 0;  // within its origin the request keeps its key
  // The condition counts as 0 or 1. Each spelling is tried once with a key within the origin, so
  // the total equals the number of spellings, 4.
  for (const RecordedRequest& got : server.requests()) kept += got.path == "/here" && got.HasHeader("X-Api-Key");
  EXPECT_EQ(kept, heads.size());
}

// Following by hand keeps libcurl's rules: which method a redirect repeats, the bound on
// hops, and a 3xx that names no place is the answer itself, body and all.
TEST(ClientTest, FollowedRedirectsKeepTheMethodRulesAndTheBound) {
  FakeHttpServer server([](const RecordedRequest& req, ResponseWriter& w) {
    const std::string p = req.path;
    if (p.starts_with("/r/")) {
      // The path names the status to answer with: /r/307 leaves "307" after the first three
      // characters.
      w.Respond(std::stoi(p.substr(3)), "", {{"Location", "/end"}});
    } else if (p == "/loop") {
      w.Respond(302, "", {{"Location", "/loop"}});
    } else if (p == "/nowhere") {
      w.Respond(300, "pick one", {{"X-Choice", "a"}});
    } else {
      w.Respond(200, req.method + ":" + req.body);
    }
  });
  struct Case {
    std::string method;
    int status;
    std::string answer;  // at /end: method and body as they arrived
  };
  // The answer shows the method and body that reached /end, so "GET:" means the body was dropped
  // along with the method. PUT with 302 stays a PUT, as only POST changes on 301 and 302, while
  // 303 turns PUT into GET as well.
  for (const Case& c : {Case{"POST", 301, "GET:"}, Case{"POST", 302, "GET:"}, Case{"POST", 303, "GET:"},
                        Case{"PUT", 303, "GET:"}, Case{"POST", 307, "POST:data"}, Case{"PUT", 308, "PUT:data"},
                        Case{"PUT", 302, "PUT:data"}}) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    auto r = NewNoKeepAliveTransport().Do(Context::Background(),
                                          NewRequest(c.method, server.URL("/r/" + std::to_string(c.status)), "data"));
    ASSERT_TRUE(r) << Text(r);
    EXPECT_EQ(r->body, c.answer);
  }
  auto loop = NewNoKeepAliveTransport().Do(Context::Background(), NewRequest("GET", server.URL("/loop")));
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().text().find("Maximum (10) redirects followed"), std::string::npos) << loop.error().text();
  size_t loops = 0;
  for (const RecordedRequest& got : server.requests()) loops += got.path == "/loop";
  // The first request plus ten followed redirects make 11; the eleventh 302 is the one that fails.
  // The record also holds the requests from the table above, hence the filter by path.
  EXPECT_EQ(loops, 11u);

  std::vector<int> heads;
  std::string body;
  // A 300 without a Location leads nowhere, so it is the final answer: its head, headers included,
  // and its body reach the callbacks like those of any other status.
  auto none = NewNoKeepAliveTransport().Stream(
      Context::Background(), NewRequest("GET", server.URL("/nowhere")),
      [&](const Response& h) {
        heads.push_back(h.status);
        EXPECT_EQ(h.Header("X-Choice"), "a");
        return Ok();
      },
      [&](std::string_view c) {
        body.append(c);
        return Ok();
      });
  ASSERT_TRUE(none) << Text(none);
  EXPECT_EQ(heads, std::vector<int>{300});
  EXPECT_EQ(body, "pick one");
}

}  // namespace
}  // namespace kelvanto::httpclient
