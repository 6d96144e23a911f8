#pragma once
// A loopback fake of the Anthropic Messages API ("POST /v1/messages") for tests of code that
// talks to it. It speaks the real wire format: JSON replies, server-sent events with
// "event:" names and "data:" lines, and the API's error bodies. Each test scripts the
// replies; every request is checked against the API's rules (key and version headers, body
// shape, message alternation, tool results matching tool calls) and a request that breaks
// one gets the API's 400/401 error, and the problem is recorded, so a wrong request fails
// the test that sent it.
//
//   FakeAnthropicServer fake("sk-test");
//   fake.Push(AnthropicFakeReply::Blocks({AnthropicFakeBlock::Text({"Hel", "lo"}),
//                                         AnthropicFakeBlock::ToolUse("toolu_1", "read", {"{\"pa", "th\":1}"})}));
//   provider = NewAnthropicProvider("sk-test", fake.BaseURL(), "m");
//   ... EXPECT_THAT(fake.problems(), IsEmpty());
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_http_server.h"

namespace kelvanto::testing {

// One content block of a scripted answer.
struct AnthropicFakeBlock {
  enum class Kind { kText, kThinking, kToolUse };
  Kind kind = Kind::kText;
  // Text or thinking: the delta pieces. Tool use: the "partial_json" fragments of its input.
  std::vector<std::string> pieces;
  std::string id;    // tool use
  std::string name;  // tool use
  // Tool use: the "input" of its start event, as JSON text (the API sends "{}").
  std::string start_input = "{}";

  static AnthropicFakeBlock Text(std::vector<std::string> pieces);
  static AnthropicFakeBlock Thinking(std::vector<std::string> pieces);
  static AnthropicFakeBlock ToolUse(std::string id, std::string name, std::vector<std::string> fragments);
  // The block's whole text, or its whole input JSON text.
  std::string Joined() const;
};

// One scripted reply. A request with "stream" true gets the blocks as an event stream,
// any other request gets them as one JSON message.
struct AnthropicFakeReply {
  std::vector<AnthropicFakeBlock> blocks;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;

  // Not 200: an error reply with the API's error body built from these.
  int status = 200;
  std::string error_type = "api_error";
  std::string error_message = "Internal server error";
  HeaderList headers;  // extra response headers, e.g. {"retry-after", "7"}

  // The response body exactly as given instead of the one built from the fields above
  // (JSON for a blocking request or an error, event-stream bytes for a streamed one).
  std::optional<std::string> body;
  // A 200 reply sent with this Content-Type instead of the API's (a proxy's page, plain text).
  std::optional<std::string> content_type;

  // Streams only:
  bool ping = true;  // a "ping" event after message_start, as the API sends
  // Events sent right after message_start (name, data line text), e.g. unknown names or
  // data that is not JSON.
  std::vector<std::pair<std::string, std::string>> extra_events;
  // Streams this many blocks, then an "error" event, then ends the stream in order.
  std::optional<size_t> error_event_after;
  std::string error_event_type = "overloaded_error";
  std::string error_event_message = "Overloaded";
  // How the stream's bytes are cut into chunks: at these offsets; else one byte per chunk
  // when byte_chunks; else one chunk per event.
  std::vector<size_t> split_at;
  bool byte_chunks = false;
  // Sends only this many bytes of the stream, then ends the connection mid-body: with a
  // TCP reset, or with an orderly close when cut_with_reset is false.
  std::optional<size_t> cut_after;
  bool cut_with_reset = true;

  static AnthropicFakeReply Text(std::string text);
  static AnthropicFakeReply Blocks(std::vector<AnthropicFakeBlock> blocks, int64_t input_tokens = 11,
                                   int64_t output_tokens = 7);
  // An error reply with the API's body {"type":"error","error":{"type","message"}}.
  static AnthropicFakeReply HttpError(int status, std::string type, std::string message);
};

class FakeAnthropicServer {
 public:
  using Json = nlohmann::ordered_json;

  explicit FakeAnthropicServer(std::string api_key = "sk-test");

  // Replies answer the requests in order; once all are used the last one answers again.
  // A request with nothing scripted gets a 500 and is recorded as a problem.
  void Push(AnthropicFakeReply reply);
  // Until `lift` every request gets `refusal` (a 429 with its Retry-After, say) and uses up
  // no scripted reply; a request at `lift` or later is answered as usual. Returns at once.
  void RefuseUntil(std::chrono::steady_clock::time_point lift, AnthropicFakeReply refusal);

  std::string BaseURL() const { return http_.BaseURL(); }
  FakeHttpServer& http() { return http_; }
  std::vector<RecordedRequest> requests() const { return http_.requests(); }
  // The request bodies, decoded (null for a body that is not JSON).
  std::vector<Json> bodies() const;
  // What was wrong with the requests so far; empty when every request was well-formed.
  std::vector<std::string> problems() const;

  // The event-stream bytes of a reply, exactly as this server streams them.
  static std::string StreamBytes(const AnthropicFakeReply& reply, std::string_view model = "claude-test");
  // The JSON message of a reply to a blocking request.
  static std::string MessageJson(const AnthropicFakeReply& reply, std::string_view model = "claude-test");
  // The API's error body.
  static std::string ErrorJson(std::string_view type, std::string_view message);
  // Checks one request against the API's rules; the status to answer (401 for a bad key,
  // 404 for a wrong path, 400 otherwise) and the problems, none when the request is good.
  static std::pair<int, std::vector<std::string>> CheckRequest(const RecordedRequest& req,
                                                               std::string_view api_key);

 private:
  void Handle(const RecordedRequest& req, ResponseWriter& w);
  std::optional<AnthropicFakeReply> NextReply();

  std::string api_key_;
  mutable std::mutex mu_;
  std::deque<AnthropicFakeReply> replies_;
  std::optional<AnthropicFakeReply> last_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, AnthropicFakeReply>> refuse_;
  std::vector<std::string> problems_;
  FakeHttpServer http_;  // last: stopped first, while the rest is still alive
};

}  // namespace kelvanto::testing
