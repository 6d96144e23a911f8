#pragma once
// The tools of external MCP servers as agent tools. Each listed tool of a running server
// becomes one BridgedTool, seen by the model under SafeToolName(server, tool); a call goes
// through the manager to the server under the tool's listed name.
//
//   auto tools = tools::mcp::BridgeServer(manager, "files", manager->ServerToolSchemas("files"));
//   registry.RegisterAll(tools);
//   ...
//   registry.Unregister(tools::mcp::SafeToolName("files", "read"));   // before a stop
//
// Threads: a bridged tool never changes after it is made, so it may run on any number of
// threads at once; the manager guards its own state.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/manager.h"
#include "tools/tool.h"

namespace kelvanto::tools::mcp {

// One half of a safe name: ASCII letters and digits kept, a run of separators ("_", "-" or
// anything else) reduced to its first one (anything else written "_"), trimmed of "_" and
// "-"; "mcp" when nothing is left.
std::string sanitizeToolNamePart(std::string_view text);

// The name the model sees: the sanitised server and tool names (base cut to 55 characters),
// "_" and the first 8 hex digits of SHA-1(server + '\0' + tool) over the raw names, so two
// tools that sanitise alike still differ. At most 64 characters; stable for the same pair.
std::string SafeToolName(std::string_view server, std::string_view tool);

class BridgedTool final : public McpTool {
 public:
  BridgedTool(std::string server_name, kelvanto::mcp::ToolSchema schema,
              std::shared_ptr<kelvanto::mcp::Manager> manager);

  std::string Description() const override;
  // The manager's CallTool with the listed name; its value and error pass through unchanged.
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
  std::string McpServerName() const override;
  std::string Name() const override;
  // The listed input schema, or {"type": "object", "properties": {}} when there is none.
  Json Schema() const override;

 private:
  const std::string serverName_;
  const kelvanto::mcp::ToolSchema schema_;
  const std::shared_ptr<kelvanto::mcp::Manager> manager_;
};

// One bridged tool per listed tool, in the list's order.
std::vector<std::shared_ptr<Tool>> BridgeServer(const std::shared_ptr<kelvanto::mcp::Manager>& manager,
                                                const std::string& server_name,
                                                const std::vector<kelvanto::mcp::ToolSchema>& tools);

}  // namespace kelvanto::tools::mcp
