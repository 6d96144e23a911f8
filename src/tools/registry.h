#pragma once
// The tool table of one agent: listing in a fixed presentation order, filtering by runtime and
// enabled MCP services, descriptions in the function-tool form sent to the model, and running a
// tool by name.
//
// Presentation order: MCP tools first, then "repo_*" tools, then the "skill_*" tools with
// "workspace_read", "workspace_write" and "artifact_write", then everything else; by name
// (byte order) within each group.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "tools/tool.h"

namespace kelvanto::tools {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores the tool under its Name(), replacing any tool of that name. A null tool is ignored.
  void Register(std::shared_ptr<Tool> tool);
  // Register for each tool in order under one write lock, so readers see none or all of them;
  // a later duplicate in the list wins.
  void RegisterAll(const std::vector<std::shared_ptr<Tool>>& tools);
  // Removes the name; an unknown name is no error.
  void Unregister(std::string_view name);

  // The tool, or nullptr when the name is not registered.
  std::shared_ptr<Tool> Get(std::string_view name) const;
  // Names of all tools in presentation order.
  std::vector<std::string> List() const;

  // False for an unknown name. An MCP tool is offered when its service is one of
  // `enabled_mcp` (exact comparison), in either runtime. Other tools: in the assistant runtime
  // every name not starting with "repo_"; in the code runtime the "repo_*" tools and "browser",
  // "system_run", "process_start", "process_stop", "process_status", "process_logs",
  // "system_notify".
  bool ToolAllowedForRuntime(std::string_view name, std::string_view runtime,
                             const std::vector<std::string>& enabled_mcp) const;
  // Names of the offered tools in presentation order.
  std::vector<std::string> ListForRuntime(std::string_view runtime,
                                          const std::vector<std::string>& enabled_mcp) const;

  // {"name","description","parameters"} of every tool, presentation order, unfiltered.
  std::vector<Json> AllSchemas() const;
  // {"type":"function","function":{"name","description","parameters"}} of every tool,
  // presentation order, unfiltered.
  std::vector<Json> OpenAITools() const;
  // FilteredOpenAIToolsForRuntime with the assistant runtime.
  std::vector<Json> FilteredOpenAITools(const std::vector<std::string>& enabled_mcp) const;
  // Function-tool objects of the offered tools, presentation order: the tool list of a request.
  std::vector<Json> FilteredOpenAIToolsForRuntime(std::string_view runtime,
                                                  const std::vector<std::string>& enabled_mcp) const;

  // Runs the named tool without any runtime or MCP check. Errors:
  //   `tool "x" not found` for an unknown name,
  //   `tool "x" arguments must be a JSON object, got array` for arguments that are neither an
  //   object nor null (null runs the tool with an empty object).
  // The tool's own result or error is returned unchanged. The lock is held for the look-up
  // only; the tool runs outside it.
  Result<Json> Execute(const Context& ctx, std::string_view name, const Json& args) const;
  // As Execute, but a tool that is not an MCP tool runs only when the runtime offers it;
  // otherwise `tool "x" is not available for code runtime` (the runtime normalised). An MCP
  // tool runs in either runtime, whatever services are enabled.
  Result<Json> ExecuteForRuntime(const Context& ctx, std::string_view runtime,
                                 std::string_view name, const Json& args) const;

 private:
  struct Entry;
  std::vector<Entry> SortedLocked() const;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Tool>, std::less<>> tools_;
};

// An empty registry; the application makes one per agent build.
std::shared_ptr<Registry> NewRegistry();

// The function-tool form of one tool: {"type":"function","function":{"name","description",
// "parameters"}} from Name(), Description() and Schema().
Json FunctionTool(const Tool& tool);

}  // namespace kelvanto::tools
