#pragma once
// One live connection to one MCP server, whatever carries it (a child's standard streams,
// HTTP, WebSocket), and the exchange the carriers share: the handshake, the tool list and
// tool calls over JSON-RPC.
//
// Calling order: create, Initialize, ListTools, any number of CallTool, Close. Threads: after
// Initialize, CallTool may run on several threads at once, and Alive and Close from any
// thread; Initialize and ListTools come from the one thread that starts the server.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/secret_mask.h"
#include "jsonrpc/pending.h"

namespace kelvanto::mcp {

using base::Json;

struct ToolSchema {
  std::string name;
  std::string description;
  std::optional<Json> inputSchema;  // absent when the server gives none
  bool operator==(const ToolSchema&) const = default;
};

// The largest message taken from a server, whatever carries it (a stdout line, an event of
// a stream, a POST's body, a WebSocket message): real tool results (a page, a file, a
// screenshot in base64) fit well within it, and nothing larger is ever buffered whole.
inline constexpr size_t kMaxMessageBytes = 32u << 20;

// A context value (std::chrono::milliseconds) that replaces a transport's own bound of one
// request, for a service configured with a time limit of its own.
inline constexpr std::string_view kRequestLimitKey = "mcp.request_limit";

class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool Alive() const = 0;
  // Why a connection that is no longer alive ended by itself (the server exited, its output
  // or event stream ended); empty while it lives, after Close, or when the carrier cannot say.
  virtual std::string Failure() const { return {}; }
  virtual Result<Json> CallTool(const Context& ctx, std::string_view name, const Json& arguments) = 0;
  virtual Status Close() = 0;
  virtual Status Initialize(const Context& ctx) = 0;
  virtual Result<std::vector<ToolSchema>> ListTools(const Context& ctx) = 0;
};

// --- The shared exchange. A transport hands over its request function; these build the
// messages and decode the results, so every carrier speaks and words errors alike.

// Sends one request and returns the reply's raw result (or the failure).
using RequestFn = std::function<Result<Json>(const Context& ctx, std::string_view method, const Json* params)>;

// The parameters of "initialize": protocol version, no capabilities, our name and version.
Json InitializeParams();
// Decodes a "tools/list" result: {"tools": [...]} (no "tools": none). The error is the
// decoder's reason, for the carrier to wrap.
Result<std::vector<ToolSchema>> DecodeToolList(const Json* result);
// Decodes a "tools/call" result into what the agent sees: the joined text parts, a failure
// for "isError", else the whole result. The result's texts are moved out, not copied.
Result<Json> DecodeToolResult(Json* result);

// "initialize" then "notifications/initialized"; `on_result` sees the accepted result.
Status RunInitialize(const Context& ctx, const RequestFn& request,
                     const std::function<Status(const Context&)>& notify_initialized,
                     const std::function<void(const Json&)>& on_result = {});
// "tools/list"; `parse_prefix` words a result that does not decode ("parse tools/list").
Result<std::vector<ToolSchema>> RunListTools(const Context& ctx, const RequestFn& request,
                                             std::string_view parse_prefix);
Result<Json> RunCallTool(const Context& ctx, const RequestFn& request, std::string_view name,
                         const Json& arguments);

// --- Messages the server sends of its own accord.

// The answer to a request of the server: "ping" gets the empty result the protocol asks of
// every peer, anything else "method not found", since this client offers no capabilities.
std::string AnswerServerRequest(const jsonrpc::Message& request);

// The notice that tells the server a request of ours was given up ("notifications/cancelled"
// with its id), for a wait that ended by its caller's stop or its time limit (`why`'s kind),
// so that the server stops working on it; nullopt for any other end, and for "initialize",
// which is never cancelled.
std::optional<std::string> CancelNotice(std::string_view method, int64_t id, const Error& why);

// Sends the answers to the server's requests (and the notices of calls given up, CancelNotice)
// on a thread of its own (started by the first one), so that a reader that found a request never waits for the server to take the
// answer. Stop (or the destructor) ends a send in flight through its context, drops what is
// queued and joins the thread; answers posted afterwards are dropped.
//
// At most `max_queued` answers, or `max_queued_bytes`, wait to be sent: room for a server that
// asks many thousand times before it reads (it writes its requests while nobody reads its
// answers), so that up to it the reader never waits for the server to read. Only a full queue
// makes Post wait, for room, while the server takes answers (a send ends now and then): a
// server that asks faster than it reads gets every answer. A server that takes none for
// `stall` while the queue is full (it floods requests and reads nothing) finds the answers
// past it dropped (a warning says so once), as if the client had never seen those requests,
// until it takes one again.
class Answerer {
 public:
  using SendFn = std::function<Status(const Context& ctx, const std::string& text)>;
  static constexpr size_t kMaxQueued = 100'000;
  static constexpr size_t kMaxQueuedBytes = 8u << 20;
  static constexpr std::chrono::milliseconds kStall{5'000};
  explicit Answerer(SendFn send, size_t max_queued = kMaxQueued, size_t max_queued_bytes = kMaxQueuedBytes,
                    std::chrono::milliseconds stall = kStall);
  ~Answerer();
  Answerer(const Answerer&) = delete;
  Answerer& operator=(const Answerer&) = delete;

  void Post(std::string text);
  void Stop();

 private:
  void Run();

  SendFn send_;
  size_t max_queued_;
  size_t max_queued_bytes_;
  std::chrono::milliseconds stall_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  uint64_t sends_ended_ = 0;  // counts the sends that ended: the server is taking answers
  bool stalled_ = false;      // no send ended for `stall_` while the queue was full
  bool warned_ = false;
  bool stopped_ = false;
  Context ctx_;
  std::function<void()> cancel_;
  std::thread thread_;
};

// Routes one decoded message from the server by its method: a request is answered (and never
// taken for the reply of a call that waits for the same id), a notification is dropped, and
// a reply goes to the call that waits for its id. False only for a reply that nobody awaits.
bool Route(jsonrpc::Message message, jsonrpc::PendingCalls& pending, Answerer& answers);

// What became of one text from the server (a stdout line, an event's data, a WebSocket
// message) in Dispatch.
enum class Dispatched {
  kHandled,   // routed, or passed over as answering no waiting call
  kNotJson,   // no JSON-RPC message or batch at all, and it names no waiting call
  kNoMarker,  // (with `need_marker`) a message without "jsonrpc": "2.0"
};

// Reads one text from the server once and routes what it holds, the same way on every
// transport: one message, or each member of a batch array. A reply for an id no call has
// (also one no call can have: 2^64+5, 1e300, the text "3") is passed over, with a warning
// when `warn_stray`; a reply that names a waiting call but does not decode fails that call
// (UnreadableReply), and no other.
Dispatched Dispatch(std::string_view text, jsonrpc::PendingCalls& pending, Answerer& answers,
                    const base::SecretMask& secrets, bool need_marker = false, bool warn_stray = false);

// The outcome for the call `id` in one text of a POST's response (a JSON body or an event's
// data, a batch included): nullopt when it holds no reply to it, else the reply, or why the
// member naming it did not decode (with `unparsed_fails`, also why a text that is no JSON
// did not). The server's requests on the way go to `on_request`.
std::optional<Result<jsonrpc::Message>> FindReply(std::string_view text, int64_t id,
                                                  const std::function<void(const jsonrpc::Message&)>& on_request,
                                                  bool unparsed_fails = false);


// The failure of the call whose reply exceeded kMaxMessageBytes (or a test's lower bound).
Error OverlongReply(size_t bound);

// A line from a peer as error texts quote it: white space trimmed at both ends, longer than
// 4096 bytes cut there with "...[truncated]".
std::string TruncateLine(std::string_view line);
// The same, masked (base::MaskSecrets): only the part that is shown is read.
std::string MaskedLine(std::string_view line, const base::SecretMask& secrets);

// The credentials of a server's configuration, which a reply may echo back and an error text
// must not show, in every spelling (base::SecretSet): its addresses' user information and
// credential query values, the values of its headers and environment variables whose names say
// they are credentials, the credentials its structured values and its command line hold (a
// database address given as an argument, "--password X"). Ordinary settings
// (NODE_ENV=production, PORT=3000, a model's name) are no secrets: a tool's error keeps them.
std::vector<std::string> SecretsOf(const std::vector<std::string_view>& urls,
                                   const std::map<std::string, std::string>& headers,
                                   const std::map<std::string, std::string>& env = {},
                                   std::string_view command = {}, const std::vector<std::string>& args = {});
// A reply that came for a waiting call but does not decode: the call fails at once with what
// was wrong and how the text began, rather than waiting for a reply that will not come. Both
// are quoted by their start (ParserSaid, QuotedStart).
Error UnreadableReply(std::string_view why, std::string_view text, const base::SecretMask& secrets);
// What a parser said about a peer's text, as error texts show it: by its start, masked
// (ShownStart). The parser's message may quote the text itself, to its last token, however
// long that is.
std::string ParserSaid(std::string_view why, const base::SecretMask& secrets);
// How a peer's text began, for error texts: white space trimmed, its first 200 bytes masked
// (base::MaskSecrets; only as much as is shown is read), "..." when more followed; quoted by
// QuotedStart.
std::string ShownStart(std::string_view text, const base::SecretMask& secrets);
std::string QuotedStart(std::string_view text, const base::SecretMask& secrets);

}  // namespace kelvanto::mcp
