#pragma once
// One live connection to one MCP server, whatever carries it (a child's standard streams,
// HTTP, WebSocket), and the exchange the carriers share: the handshake, the tool list and
// tool calls over JSON-RPC.
//
// Calling order: create, Initialize, ListTools, any number of CallTool, Close. Threads: after
// Initialize, CallTool may run on several threads at once, and Alive and Close from any
// thread; Initialize and ListTools come from the one thread that starts the server.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kelvanto::mcp {

using base::Json;

struct ToolSchema {
  std::string name;
  std::string description;
  std::optional<Json> inputSchema;  // absent when the server gives none
  bool operator==(const ToolSchema&) const = default;
};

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
// for "isError", else the whole result.
Result<Json> DecodeToolResult(const Json* result);

// "initialize" then "notifications/initialized"; `on_result` sees the accepted result.
Status RunInitialize(const Context& ctx, const RequestFn& request,
                     const std::function<Status(const Context&)>& notify_initialized,
                     const std::function<void(const Json&)>& on_result = {});
// "tools/list"; `parse_prefix` words a result that does not decode ("parse tools/list").
Result<std::vector<ToolSchema>> RunListTools(const Context& ctx, const RequestFn& request,
                                             std::string_view parse_prefix);
Result<Json> RunCallTool(const Context& ctx, const RequestFn& request, std::string_view name,
                         const Json& arguments);

// A line from a peer as error texts quote it: white space trimmed at both ends, longer than
// 4096 bytes cut there with "...[truncated]".
std::string TruncateLine(std::string_view line);

// What a connection sends that a reply may echo back and an error text must not show: the
// user information and query values of its addresses and the values of its headers.
std::vector<std::string> SecretsOf(const std::vector<std::string_view>& urls,
                                   const std::map<std::string, std::string>& headers);
// A reply that came for a waiting call but does not decode: the call fails at once with what
// was wrong and how the text began, rather than waiting for a reply that will not come.
Error UnreadableReply(std::string_view why, std::string_view text, const std::vector<std::string>& secrets);
// How a peer's text began, quoted and cut short, each of `secrets` in it replaced by "xxxxx",
// for error texts.
std::string QuotedStart(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace kelvanto::mcp
