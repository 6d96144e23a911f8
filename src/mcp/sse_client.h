#pragma once
// The MCP transport over HTTP, in either flavour, chosen while initialising:
//   - classic SSE: a long-lived GET event stream announces (event "endpoint") where requests
//     are POSTed; replies come as events on that stream;
//   - Streamable HTTP: requests are POSTed to the configured URL, each reply comes in the
//     POST's response (one JSON object or a short event stream), tied together by the
//     "Mcp-Session-Id" header.
// A URL whose path is "/mcp" is Streamable HTTP without asking; otherwise a GET decides.
// Once a Streamable HTTP session is initialised, a GET of its endpoint (with the session)
// opens the server's own event stream, on which it sends what belongs to no call (such as a
// request of its own made outside a call's stream), in the background; when it ends it is
// opened again (with "Last-Event-ID" when its events had ids), with back-off while that fails,
// as long as the connection lives. A server that
// offers none says so (405, or any answer that is no event stream but a 404, 408, 429 or 5xx)
// and the session goes on without it. A request answered 404 in a session the server no
// longer knows starts a new session (a new handshake) and is sent once more; when that fails
// the connection has ended (Alive false, Failure says why).
//
// The announced endpoint must have the configured URL's origin (scheme, host and port): the
// configured headers often carry API keys and are sent with every POST, so an endpoint that
// points elsewhere fails the start with "SSE endpoint origin mismatch: <endpoint>".
//
// Replies are read as they come: an event-stream POST response is read event by event, and
// the call ends with its reply even while the server keeps that stream open. One that ends
// before the reply, having named its events ("id:"), is resumed: after the pause it asked for
// ("retry:"), a GET with "Last-Event-ID" takes the reply from where it ended (Resume). A message over
// kMaxMessageBytes is passed over and fails only the call it names; the classic stream goes
// on. The server's own requests (on the classic stream or in a POST's stream) are answered
// at once by a POST of the answer (see AnswerServerRequest).
//
// Threads: the classic stream, or the Streamable HTTP session's own, is read on the client's
// one background thread, which lives from Initialize to Close (or the stream's end), beyond
// the context given to Initialize;
// answers to the server's requests go out on a thread of their own.
// Once the classic stream has ended, requests in flight and every later one fail at once with
// "SSE stream closed" (their replies could only come on that stream), and the reason is
// logged and kept (Failure).
// CallTool may run on many threads at once; Alive and Close from any thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "httpclient/client.h"
#include "httpclient/sse.h"
#include "jsonrpc/pending.h"
#include "mcp/transport.h"

namespace kelvanto::mcp {

struct SseOptions {
  std::chrono::milliseconds endpoint_wait{30'000};  // for the "endpoint" event
  std::chrono::milliseconds post_timeout{60'000};   // one POST exchange, body included
  std::chrono::milliseconds reply_wait{60'000};     // for a reply that comes on the stream
  // After a Streamable HTTP session's own event stream ended, it is opened again after this
  // pause; after each attempt that did not open it the pause doubles, up to the second bound.
  std::chrono::milliseconds stream_reopen{1'000};
  std::chrono::milliseconds stream_reopen_max{30'000};
  size_t max_message_bytes = kMaxMessageBytes;      // one event, or a POST's JSON body
};

class SSEClient final : public Transport {
 public:
  // Sends nothing; cannot fail.
  SSEClient(std::string url, std::map<std::string, std::string> headers, SseOptions options = {});
  ~SSEClient() override;

  bool Alive() const override;
  std::string Failure() const override;
  Result<Json> CallTool(const Context& ctx, std::string_view name, const Json& arguments) override;
  Status Close() override;
  Status Initialize(const Context& ctx) override;
  Result<std::vector<ToolSchema>> ListTools(const Context& ctx) override;

  // Where requests go, once Initialize has chosen.
  std::string endpoint() const { return endpoint_; }

 private:
  struct StreamState;
  Status DoInitHandshake(const Context& ctx);
  Result<Json> SendRequest(const Context& ctx, std::string_view method, const Json* params);
  // `posted` is set to the id of the request once it is on its way; `renew`: a 404 in a
  // session renews it (RenewSession) and sends the request once more.
  Result<jsonrpc::Message> SendRequestAttempt(const Context& ctx, std::string_view method, const Json* params,
                                              bool retry, int64_t& posted, bool renew = true);
  // A POST's event stream ended before the reply, after naming its events (`last_id`): after
  // the pause the stream asked for (`retry`), a GET with "Last-Event-ID" has the server send
  // what followed, until the reply comes, the server refuses, a few GETs in a row bring no new
  // event, or reply_wait passes. A reply that comes on the session's own stream meanwhile is
  // taken as well.
  Result<jsonrpc::Message> Resume(const Context& ctx, jsonrpc::PendingCalls::Call& call, std::string last_id,
                                  std::optional<std::chrono::milliseconds> retry, const base::SecretMask& secrets,
                                  const std::function<void(const jsonrpc::Message&)>& on_request);
  // What an exchange's error texts must not show of the configuration, prepared at the first
  // request (the endpoint is known by then and never changes).
  const base::SecretMask& Secrets();
  Status SendNotification(const Context& ctx, std::string_view method);
  // POSTs one message that wants no reply (a notification, an answer to the server).
  Status PostMessage(const Context& ctx, std::string text);
  // The configured headers and the session; returns the session sent ("" when none).
  std::string ApplyHeaders(httpclient::Request& req);
  void CaptureSession(const httpclient::Response& head);
  Status OpenClassic(const Context& ctx, bool& classic, bool& refused);
  // Starts reading the classic event stream on the client's background thread.
  std::shared_ptr<StreamState> StartStream(httpclient::Request req);
  // Keeps a Streamable HTTP session's own event stream (a GET of the endpoint, on which the
  // server sends what belongs to no call) open on the background thread: opened without
  // waiting, and opened again after it ended, while the connection lives (KeepServerStream).
  void OpenServerStream();
  void KeepServerStream(const Context& conn_ctx);
  // Reads a classic stream or, with `classic` false, a Streamable HTTP session's own stream,
  // telling `state` how it went.
  void ReadStream(httpclient::Request req, Context conn_ctx, bool classic, std::shared_ptr<StreamState> state);
  // After a 404 for a request sent in session `gone`: a new session (a new handshake, without
  // the old id) unless another call has already made one. Fails the connection when it fails.
  Status RenewSession(const Context& ctx, const std::string& gone);
  Status UseEndpoint(const std::string& announced);

  std::string base_url_;
  std::map<std::string, std::string> headers_;
  SseOptions options_;
  httpclient::Client http_;
  httpclient::Client post_http_;
  void SetEndpoint(std::string endpoint);

  std::string endpoint_;
  std::atomic<bool> endpoint_set_{false};  // endpoint_ is written once, before this is set
  bool classic_ = false;  // replies may come on the classic stream; set by Initialize

  std::mutex mu_;  // session_
  std::string session_;
  jsonrpc::IdSource ids_;
  jsonrpc::PendingCalls pending_;  // replies from the stream; shut when the stream ends
  Answerer answers_;               // to the server's own requests
  std::atomic<bool> alive_{true};
  std::stop_source stream_end_;   // requested when the classic stream ends: POSTs give up
  mutable std::mutex failure_mu_;
  std::string failure_;           // why the classic stream ended by itself

  std::once_flag secrets_once_;
  base::SecretMask secrets_;
  std::mutex renew_mu_;  // one renewal of the session at a time
  std::function<void()> cancel_stream_;
  std::thread stream_thread_;
};

// Event streams as this transport reads them, fed in pieces of any size: lines end with
// "\n", "\r\n" or a lone "\r"; "event:" names the event and "data:" adds a line to its data
// (each value trimmed, data lines joined with "\n"); "id:" and "retry:" say how to resume the
// stream (last_id, retry); other lines are ignored; an empty line completes the event (also
// one without data). An event whose data or one of whose lines exceeds `max_event_bytes` is
// handed over marked `cut`, with only the first bytes of its data, and reading goes on with
// the next event. Errors come only from `on_event`.
class EventStreamReader {
 public:
  struct Event {
    std::string name;
    std::string data;
    bool cut = false;
    bool operator==(const Event&) const = default;
  };
  using EventFunc = std::function<Status(const Event&)>;

  explicit EventStreamReader(size_t max_event_bytes = kMaxMessageBytes);
  Status Feed(std::string_view chunk, const EventFunc& on_event);
  // End of input. The event being collected is handed over only when `flush_partial` is set.
  Status Finish(const EventFunc& on_event, bool flush_partial);
  // The id in force when the last event was completed (an "id:" line holds until the next
  // one), which a GET sends as "Last-Event-ID" to have the stream go on after that event;
  // nullopt while no completed event had one.
  const std::optional<std::string>& last_id() const { return last_id_; }
  // The pause before reconnecting that the stream asked for ("retry:" with a number of ms).
  std::optional<std::chrono::milliseconds> retry() const { return retry_; }

 private:
  Status Line(std::string_view line, bool cut, const EventFunc& on_event);
  Status Complete(const EventFunc& on_event);
  size_t max_;
  httpclient::LineSplitter lines_;
  std::string name_;
  std::string data_;
  bool has_data_ = false;
  bool cut_ = false;
  std::optional<std::string> id_;  // the last "id:" line's value
  std::optional<std::string> last_id_;
  std::optional<std::chrono::milliseconds> retry_;
};

// What one event of a POST's event-stream body means for the call `id`: nullopt to read on,
// else the call's outcome (its reply, or why it failed: an event that does not decode, what
// the parser said quoted by its start and masked with `secrets`; a reply over the bound). A
// request of the server is handed to `on_request` (when given) and never taken for the reply.
std::optional<Result<jsonrpc::Message>> ReplyInEvent(
    const EventStreamReader::Event& e, int64_t id, size_t bound, const base::SecretMask& secrets,
    const std::function<void(const jsonrpc::Message&)>& on_request = {});

// Whether the URL's path, trailing "/" removed, is exactly "/mcp".
bool IsLikelyStreamableHTTPEndpoint(std::string_view url);
// Whether a failed exchange ended like a dropped connection (end of input, a reset, an idle
// close): such a GET falls back to Streamable HTTP and such a POST is sent once more.
bool IsStreamableHTTPGetFallbackError(const Error& err);
// Looks for the reply with this id in a whole POST body in event-stream form.
// found == false: no such reply; an error: an event that does not decode or a reply too long.
Result<std::optional<jsonrpc::Message>> ParseSSERPCResponse(std::string_view body, int64_t id,
                                                            size_t max_event_bytes = kMaxMessageBytes,
                                                            const base::SecretMask& secrets = {});
// "x-api-key" -> "X-Api-Key", as HTTP libraries write header names.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace kelvanto::mcp
