#pragma once
// The application's connections to external MCP servers, by server name: starting, stopping
// and restarting them, each one's status, last error and tools, and routing tool calls.
//
//   mcp::Manager m;
//   Status st = m.StartServer(app_ctx, "files", cfg);   // "running" or "error" afterwards
//   Json out = KV_TRY(m.CallTool(turn_ctx, "files", "read", args));
//   m.StopAll();
//
// Entries are never removed: a stopped server stays listed as "stopped". A "running" server
// whose connection ended by itself (its process exited, its output or stream ended) is
// listed as "error" with the reason.
//
// Threads: every member may be called from any thread at once. One lock guards the map and
// the entries; it is never held while a transport is created, initialised, listed, called or
// closed, so a slow server blocks neither status reads nor other servers' calls. A start
// records its outcome only into the entry it created, and only while that entry is still
// "starting"; otherwise (a stop or a newer start came in between) it closes what it opened.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "mcp/transport.h"

namespace kelvanto::mcp {

struct ServerStatus {
  std::string name;
  std::string status;
  std::string error;               // "error" in JSON, left out when empty
  std::vector<std::string> tools;  // "tools" in JSON, left out when empty
  bool operator==(const ServerStatus&) const = default;
};

// Makes the transport of one server (after the configuration's checks). Tests and the
// benchmarks inject one; the default starts the real transports.
using TransportFactory = std::function<Result<std::shared_ptr<Transport>>(
    const std::string& name, const std::string& transport, const config::McpServerConfig& cfg)>;

// The time limit configured for one server's tool calls; zero: the transport's own.
using CallLimitFn = std::function<std::chrono::milliseconds(const std::string& server)>;

struct ManagerOptions {
  std::chrono::milliseconds start_limit{30'000};  // Initialize and ListTools together
  TransportFactory factory{};                     // empty: the real transports
  CallLimitFn call_limit{};                       // empty: the transports' own limits
};

class Manager {
 public:
  explicit Manager(ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void StartAll(const Context& ctx, const std::map<std::string, config::McpServerConfig>& servers);
  Status StartServer(const Context& ctx, const std::string& name, const config::McpServerConfig& cfg);
  Status StopServer(const std::string& name);
  void StopAll();
  Status RestartServer(const Context& ctx, const std::string& name);
  std::vector<ServerStatus> AllStatus() const;
  // A tool call, bounded by the server's configured limit when there is one ("tools/call
  // <tool>: timeout waiting for response" when it passes).
  std::vector<ToolSchema> AllTools() const;
  Result<Json> CallTool(const Context& ctx, const std::string& server, std::string_view tool, const Json& arguments);
  std::vector<ToolSchema> ServerToolSchemas(const std::string& name) const;

 private:
  struct Entry;
  void SetError(const std::shared_ptr<Entry>& own, const std::string& text);

  ManagerOptions options_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> servers_;
};

bool sameServerRuntimeConfig(const config::McpServerConfig& a, const config::McpServerConfig& b);

// The transports as the configuration names them ("stdio", "sse", "websocket").
Result<std::shared_ptr<Transport>> DefaultTransport(const std::string& name, const std::string& transport,
                                                    const config::McpServerConfig& cfg);

}  // namespace kelvanto::mcp
