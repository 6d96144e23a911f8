#pragma once
// A loopback OpenAI-compatible chat-completions server for tests, speaking the real wire
// format: JSON answers for blocking requests, server-sent events ("data: {chunk}" lines, a
// usage chunk when "stream_options.include_usage" asks for it, "data: [DONE]") for streamed
// ones, OpenAI error objects, and "GET /v1/models".
//
//   FakeOpenAIServer server("sk-test");
//   server.Enqueue(OpenAIReply().Reasoning("想").Content("你好").ToolCall(0, "c1", "f", "{\"a\"").
//                  ToolArguments(0, ":1}").Usage(10, 5));
//   provider = NewOpenAIProvider("sk-test", server.BaseURL(), "m");
//   ...
//   EXPECT_THAT(server.Problems(), IsEmpty());
//
// Every chat request is checked against the wire format (bearer key, body shape: model,
// messages and their roles, tool calls and the tool results answering them, stream and
// stream_options, tools, max_tokens and no max_completion_tokens, no unknown fields). A
// request with a wrong key gets 401; a malformed request gets 400 with the problems in the
// error message and is recorded in Problems(), so a wrong request fails the test.
//
// Replies are used in the order enqueued, one per chat request; with none left the server
// answers 500 and records a problem.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_http_server.h"

namespace kelvanto::testing {

// One scripted answer. Pieces are streamed one chunk each, in order; a blocking answer
// joins them into one message.
class OpenAIReply {
 public:
  OpenAIReply& Content(std::string text);
  OpenAIReply& Reasoning(std::string text);
  // The first fragment of tool call `index`: id, function name and the start of the arguments.
  OpenAIReply& ToolCall(int index, std::string id, std::string name, std::string arguments = "");
  // One more fragment of the arguments of tool call `index`.
  OpenAIReply& ToolArguments(int index, std::string arguments);
  // A "data:" line carrying exactly this payload (a malformed chunk, an error object, ...).
  OpenAIReply& RawData(std::string payload);
  // The finish reason (default "tool_calls" when there are tool calls, else "stop").
  OpenAIReply& Finish(std::string reason);
  OpenAIReply& Usage(int64_t prompt_tokens, int64_t completion_tokens);

  // ---- the shape of the answer body (streamed, or blocking where it applies) ----
  // Streamed only: no finish chunk and no "data: [DONE]"; the body just ends in order.
  OpenAIReply& Truncated();
  // After this many bytes of the body the connection is reset.
  OpenAIReply& DropAfter(size_t bytes);
  // The body goes out in two pieces, split at this byte offset (streamed: two chunks).
  OpenAIReply& SplitAt(size_t offset);
  // The body goes out in pieces of this many bytes.
  OpenAIReply& PieceSize(size_t bytes);
  // A pause before each piece after the first.
  OpenAIReply& PauseBetweenPieces(std::chrono::milliseconds pause);
  // The head is sent, then nothing until the client gives up.
  OpenAIReply& StallAfterHead();
  // Nothing is sent until the client gives up.
  OpenAIReply& StallBeforeHead();

  // ---- whole replies ----
  // A reply with this status, body and headers (Content-Type application/json unless given).
  static OpenAIReply Status(int status, std::string body, HeaderList headers = {});
  // An OpenAI error object: {"error": {"message", "type", "param": null, "code"}}.
  static OpenAIReply ErrorObject(int status, std::string message, std::string type = "invalid_request_error",
                                 HeaderList headers = {});

  // The bodies the fake sends for this reply.
  std::string StreamBody(const std::string& model, bool include_usage) const;
  std::string BlockingBody(const std::string& model) const;

 private:
  friend class FakeOpenAIServer;
  struct Piece {
    enum class Kind { kContent, kReasoning, kToolCall, kToolArguments, kRaw } kind;
    int index = 0;
    std::string id;
    std::string name;
    std::string text;
  };

  std::vector<Piece> pieces_;
  std::optional<std::string> finish_;
  int64_t prompt_tokens_ = 0;
  int64_t completion_tokens_ = 0;
  bool truncated_ = false;
  std::optional<size_t> drop_after_;
  std::optional<size_t> split_at_;
  size_t piece_size_ = 0;
  std::chrono::milliseconds pause_{0};
  bool stall_after_head_ = false;
  bool stall_before_head_ = false;
  // Whole replies.
  std::optional<int> status_;
  std::string status_body_;
  HeaderList status_headers_;
};

// What is wrong with one chat-completions request (empty when nothing is). The key is not
// checked here; the server answers a wrong key with 401.
std::vector<std::string> CheckChatRequest(const RecordedRequest& req);

class FakeOpenAIServer {
 public:
  explicit FakeOpenAIServer(std::string api_key = "sk-test");
  ~FakeOpenAIServer();

  // Chat requests are answered by this function (given the parsed body, on the server's
  // thread for that connection) instead of the queue, for replies that depend on the request.
  using Responder = std::function<OpenAIReply(const nlohmann::ordered_json& body)>;
  void SetResponder(Responder responder);
  // While held, chat requests wait before their reply until Release (or the server stops).
  void Hold();
  void Release();
  // Blocks until at least `n` chat requests are between arrival and the start of their reply.
  void WaitInFlight(int n);
  int InFlight() const;
  // The most chat requests that were ever in flight at once.
  int MaxInFlight() const;

  // "http://127.0.0.1:<port>/v1": the base URL a client is configured with.
  std::string BaseURL() const;

  void Enqueue(OpenAIReply reply);
  // The identifiers "GET /v1/models" lists.
  void SetModels(std::vector<std::string> ids);

  // Every request received, in order.
  std::vector<RecordedRequest> Requests() const { return http_.requests(); }
  // The parsed bodies of the chat requests, in order.
  std::vector<nlohmann::ordered_json> ChatBodies() const;
  // Problems found in the requests so far (empty: every request was well-formed).
  std::vector<std::string> Problems() const;

  FakeHttpServer& http() { return http_; }

 private:
  void Handle(const RecordedRequest& req, ResponseWriter& w);
  void HandleChat(const RecordedRequest& req, ResponseWriter& w);
  // The body in the reply's pieces: an event stream (chunked) or a JSON body (Content-Length).
  void WriteBody(const OpenAIReply& reply, const std::string& body, bool sse_body, ResponseWriter& w);

  std::string api_key_;
  mutable std::mutex mu_;
  std::deque<OpenAIReply> replies_;
  std::vector<std::string> models_;
  std::vector<std::string> problems_;
  std::vector<nlohmann::ordered_json> bodies_;
  Responder responder_;
  std::condition_variable cv_;
  bool held_ = false, stopping_ = false;
  int inFlight_ = 0, maxInFlight_ = 0;
  FakeHttpServer http_;  // last: stops before the state above goes away
};

}  // namespace kelvanto::testing
