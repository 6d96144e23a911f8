#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of code that talks to web services: fake
// model, cloud, OCR or download servers speaking the real wire format.
//
//   FakeHttpServer server([](const RecordedRequest& req, ResponseWriter& w) {
//     if (req.path != "/v1/messages") { w.Respond(404, "not found"); return; }
//     SseWriter sse(w);
//     sse.Start();
//     sse.Event("message_start", R"({"type":"message_start"})");
//     sse.End();
//   });
//   client.Do(ctx, NewRequest("POST", server.URL("/v1/messages"), body));
//   EXPECT_EQ(server.requests().at(0).Header("x-api-key"), "k");
//
// Each accepted connection gets its own thread. The handler runs once per request and
// writes the response itself, byte for byte: headers, a body in pieces, chunked encoding,
// pauses, an orderly or abrupt end of the connection. A connection stays open for the
// next request (keep-alive) when the request allows it and the handler's response was
// complete and delimited, so a client that reuses connections can be caught.
// Every request is recorded (with the number of the connection it came on) before the
// handler runs. The destructor stops the server: blocked handlers wake up and end.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kelvanto::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  size_t connection = 0;  // 1 for the first connection accepted, 2 for the next, ...
  std::string method;
  std::string target;     // as on the request line: "/v1/x?a=1"
  std::string path;       // "/v1/x"
  std::string query;      // "a=1" (without "?"), empty when none
  std::string version;    // "HTTP/1.1"
  HeaderList headers;     // in the order received, names as sent
  std::string body;       // decoded when it came chunked
  bool chunked = false;   // the body came with Transfer-Encoding: chunked

  // First value of the header (names compared without regard to case); "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

class FakeHttpServer;

// Writes one response. Every call sends at once (nothing is buffered), and returns false
// once the connection is gone (client closed it, Drop/Close, or the server stopped).
class ResponseWriter {
 public:
  // Status line and headers exactly as given; nothing is added.
  bool WriteHead(int status, const HeaderList& headers = {});
  // Raw bytes after the head.
  bool Write(std::string_view bytes);
  // A whole response with Content-Length.
  bool Respond(int status, std::string_view body, HeaderList headers = {});
  // A head with Transfer-Encoding: chunked, then pieces, then the last chunk.
  bool StartChunked(int status, HeaderList headers = {});
  bool WriteChunk(std::string_view data);
  bool EndChunked();

  // Waits until the client closes its end of the connection, the server stops or `max`
  // passes; true when the client closed. Use it to stall a response.
  bool WaitClientClose(std::chrono::milliseconds max = std::chrono::seconds(30));
  // Pacing for slow responses: waits `d`, cut short (returning false) when the client
  // closed or the server stops.
  bool Pause(std::chrono::milliseconds d);
  // Ends the connection abruptly with a TCP reset.
  void Drop();
  // Ends the connection in order (FIN), whether or not the promised body was sent.
  void Close();

  bool open() const { return fd_ >= 0 && !failed_; }

 private:
  friend class FakeHttpServer;
  ResponseWriter(FakeHttpServer* server, int fd, bool head_request);
  bool Send(std::string_view bytes);
  // True when the response ended where its head said it would, so the connection can
  // carry another request.
  bool Complete() const;

  FakeHttpServer* server_;
  int fd_;
  bool head_request_;
  bool failed_ = false;
  bool head_sent_ = false;
  int status_ = 0;
  bool chunked_ = false;
  bool chunked_done_ = false;
  std::optional<size_t> content_length_;
  size_t body_sent_ = 0;
};

class FakeHttpServer {
 public:
  using Handler = std::function<void(const RecordedRequest&, ResponseWriter&)>;

  // Listens on 127.0.0.1 at a free port. Without a handler every request gets 404.
  explicit FakeHttpServer(Handler handler = {});
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  void SetHandler(Handler handler);

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;
  // BaseURL() + path ("/x?y=1")
  std::string URL(std::string_view path) const;

  size_t accepted_connections() const { return accepted_.load(); }
  std::vector<RecordedRequest> requests() const;

  // Stops accepting, wakes every handler and waits for all connection threads.
  void Stop();

 private:
  friend class ResponseWriter;
  void AcceptLoop();
  void Serve(int fd, size_t connection);
  void CloseConnection(int& fd, bool reset);
  bool stopping() const { return stopping_.load(); }

  Handler HandlerCopy() const;

  int listen_fd_ = -1;
  int wake_fd_ = -1;  // readable once the server stops; every wait polls it
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> accepted_{0};
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::map<size_t, int> open_fds_;  // connection number -> socket, while open
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

// Writes a text/event-stream response in chunked encoding; every call sends one chunk.
class SseWriter {
 public:
  explicit SseWriter(ResponseWriter& w) : w_(w) {}

  // 200 (or the status given) with Content-Type text/event-stream and Cache-Control no-cache.
  bool Start(int status = 200, HeaderList extra = {});
  // "event: <event>\n" (when not empty), one "data: " line per line of data, "\n".
  bool Event(std::string_view event, std::string_view data);
  bool Data(std::string_view data) { return Event({}, data); }
  // "data: [DONE]\n\n", the end marker of chat-completion streams.
  bool Done() { return Data("[DONE]"); }
  bool Comment(std::string_view text);
  // Bytes exactly as given, as one chunk.
  bool Raw(std::string_view bytes);
  // The last chunk; the response is complete.
  bool End();

 private:
  ResponseWriter& w_;
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string filename;      // empty when the part had none
  std::string content_type;  // empty when the part had none
  HeaderList headers;
  std::string data;
};

// Splits a multipart/form-data body using the boundary of its Content-Type header value;
// nullopt when the body does not follow the format.
std::optional<std::vector<FormPart>> ParseMultipart(std::string_view content_type, std::string_view body);

}  // namespace kelvanto::testing
