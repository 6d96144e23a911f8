/*
 * Keeps the tools by name and decides which of them a runtime may see and run. Registration takes
 * the lock exclusively; lookups and listings share it. The listings work on a sorted copy of the
 * table, so their order is the same from call to call, with MCP tools first. Execution holds the
 * lock just long enough to fetch the tool, then runs it unlocked.
 */
#include "tools/registry.h"

#include <algorithm>
#include <mutex>

#include "base/json.h"
#include "base/text.h"

namespace kelvanto::tools {

namespace {

// Non-MCP tools the code runtime offers besides the "repo_*" ones.
constexpr std::string_view kCodeRuntimeTools[] = {
    "browser",        "system_run",     "process_start", "process_stop",
    "process_status", "process_logs",   "system_notify",
};

// Null for a tool that is not an MCP tool, so the result serves as a test as well as a way to the
// server's name.
const McpTool* AsMcpTool(const Tool& tool) { return dynamic_cast<const McpTool*>(&tool); }

// A lower rank is listed earlier. The MCP test comes first, so an MCP tool called "repo_x" gets 0,
// not 1.
int ToolPriority(const Tool& tool, std::string_view name) {
  if (AsMcpTool(tool)) return 0;
  if (name.starts_with("repo_")) return 1;
  if (name.starts_with("skill_") || name == "workspace_read" || name == "workspace_write" ||
      name == "artifact_write") {
    return 2;
  }
  return 3;
}

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Whether the runtime offers the tool; `runtime` is already normalised.
bool AllowedForRuntime(const Tool& tool, std::string_view name, std::string_view runtime,
                       const std::vector<std::string>& enabled_mcp) {
  // MCP tools go by their server's name alone: the runtime plays no part, and an empty list
  // refuses them all.
  if (const McpTool* mcp = AsMcpTool(tool)) return Contains(enabled_mcp, mcp->McpServerName());
  bool repo = name.starts_with("repo_");
  // Outside the code runtime the rule is a simple exclusion, so a newly added tool is offered
  // there unless its name starts with "repo_". In the code runtime it has to be listed above.
  if (runtime != kRuntimeCode) return !repo;
  if (repo) return true;
  return std::find(std::begin(kCodeRuntimeTools), std::end(kCodeRuntimeTools), name) !=
         std::end(kCodeRuntimeTools);
}

}  // namespace

// Anything but an exact match for the code runtime, an empty text included, counts as the
// assistant.
std::string_view NormalizeToolRuntime(std::string_view runtime) {
  return runtime == kRuntimeCode ? kRuntimeCode : kRuntimeAssistant;
}

Json FunctionTool(const Tool& tool) {
  Json fn = Json::object();
  fn["name"] = tool.Name();
  fn["description"] = tool.Description();
  fn["parameters"] = tool.Schema();
  Json out = Json::object();
  out["type"] = "function";
  out["function"] = std::move(fn);
  return out;
}

// One row of the sorted copy. It has its own name, which listings may move out without touching
// the table, and a share in the tool.
struct Registry::Entry {
  std::string name;
  int rank = 3;
  std::shared_ptr<Tool> tool;
};

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

void Registry::Register(std::shared_ptr<Tool> tool) {
  if (!tool) return;
  // The name is read before the pointer is moved into the table. A tool already registered under
  // it is replaced.
  std::string name = tool->Name();
  std::unique_lock lock(mu_);
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

void Registry::RegisterAll(const std::vector<std::shared_ptr<Tool>>& tools) {
  // One lock covers the whole batch, so a reader sees the table before or after it, never halfway
  // through.
  std::unique_lock lock(mu_);
  for (const auto& tool : tools) {
    if (tool) tools_.insert_or_assign(tool->Name(), tool);
  }
}

void Registry::Unregister(std::string_view name) {
  std::unique_lock lock(mu_);
  // An unknown name is ignored. A call in progress holds its own share of the tool, which
  // therefore outlives its removal here.
  if (auto it = tools_.find(name); it != tools_.end()) tools_.erase(it);
}

std::shared_ptr<Tool> Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  // The caller gets shared ownership, so the tool stays valid after the lock is released.
  return it == tools_.end() ? nullptr : it->second;
}

// A sorted copy of the table; the caller holds the lock (shared is enough).
std::vector<Registry::Entry> Registry::SortedLocked() const {
  std::vector<Entry> entries;
  entries.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) {
    // The tool is used without a null test because both ways of registering skip null pointers.
    entries.push_back(Entry{name, ToolPriority(*tool, name), tool});
  }
  // Names are unique in the table, so two rows never tie and the order is fully determined.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.name < b.name;
  });
  return entries;
}

std::vector<std::string> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (auto& e : SortedLocked()) names.push_back(std::move(e.name));
  return names;
}

bool Registry::ToolAllowedForRuntime(std::string_view name, std::string_view runtime,
                                     const std::vector<std::string>& enabled_mcp) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return false;
  // The name and tool come from the same table row, and the runtime is normalised here because the
  // helper compares it as given.
  return AllowedForRuntime(*it->second, it->first, NormalizeToolRuntime(runtime), enabled_mcp);
}

std::vector<std::string> Registry::ListForRuntime(std::string_view runtime,
                                                  const std::vector<std::string>& enabled_mcp) const {
  std::string_view rt = NormalizeToolRuntime(runtime);
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (auto& e : SortedLocked()) {
    if (AllowedForRuntime(*e.tool, e.name, rt, enabled_mcp)) names.push_back(std::move(e.name));
  }
  return names;
}

std::vector<Json> Registry::AllSchemas() const {
  std::shared_lock lock(mu_);
  std::vector<Json> out;
  for (const auto& e : SortedLocked()) {
    Json j = Json::object();
    // The same three fields as FunctionTool gives, without the outer "type" and "function"
    // wrapper. They are read under the shared lock, so these methods of a tool must not register
    // or remove tools here.
    j["name"] = e.tool->Name();
    j["description"] = e.tool->Description();
    j["parameters"] = e.tool->Schema();
    out.push_back(std::move(j));
  }
  return out;
}

std::vector<Json> Registry::OpenAITools() const {
  std::shared_lock lock(mu_);
  std::vector<Json> out;
  for (const auto& e : SortedLocked()) out.push_back(FunctionTool(*e.tool));
  return out;
}

std::vector<Json> Registry::FilteredOpenAITools(const std::vector<std::string>& enabled_mcp) const {
  // Without a runtime the assistant's rules apply, so "repo_*" tools are left out unless they come
  // from an enabled MCP server.
  return FilteredOpenAIToolsForRuntime(kRuntimeAssistant, enabled_mcp);
}

std::vector<Json> Registry::FilteredOpenAIToolsForRuntime(
    std::string_view runtime, const std::vector<std::string>& enabled_mcp) const {
  std::string_view rt = NormalizeToolRuntime(runtime);
  std::shared_lock lock(mu_);
  std::vector<Json> out;
  for (const auto& e : SortedLocked()) {
    if (AllowedForRuntime(*e.tool, e.name, rt, enabled_mcp)) out.push_back(FunctionTool(*e.tool));
  }
  return out;
}

namespace {

// Runs the tool outside the registry's lock. A JSON null stands for "no arguments" (the
// message model's absent parameters); anything else that is not an object is refused here so
// that tools can rely on getting an object.
Result<Json> RunTool(const Tool& tool, std::string_view name, const Context& ctx, const Json& args) {
  if (args.is_null()) return tool.Execute(ctx, Json::object());
  if (!args.is_object()) {
    return ErrKind(ErrorKind::kInvalid, "tool {} arguments must be a JSON object, got {}",
                   base::Quote(name), base::JsonTypeName(args));
  }
  return tool.Execute(ctx, args);
}

}  // namespace

Result<Json> Registry::Execute(const Context& ctx, std::string_view name, const Json& args) const {
  // Get has released the lock by the time the tool runs, so a slow tool does not hold up
  // registration. No runtime check is made on this path.
  std::shared_ptr<Tool> tool = Get(name);
  if (!tool) return ErrKind(ErrorKind::kNotExist, "tool {} not found", base::Quote(name));
  return RunTool(*tool, name, ctx, args);
}

Result<Json> Registry::ExecuteForRuntime(const Context& ctx, std::string_view runtime,
                                         std::string_view name, const Json& args) const {
  std::shared_ptr<Tool> tool = Get(name);
  if (!tool) return ErrKind(ErrorKind::kNotExist, "tool {} not found", base::Quote(name));
  std::string_view rt = NormalizeToolRuntime(runtime);
  // MCP tools were already filtered when the request was built; the runtime does not gate them.
  if (!AsMcpTool(*tool) && !AllowedForRuntime(*tool, name, rt, {})) {
    // The message names the normalised runtime, so an unknown one is reported as the assistant.
    // The empty MCP list passed above has no effect, as MCP tools never reach that call.
    return Err("tool {} is not available for {} runtime", base::Quote(name), rt);
  }
  return RunTool(*tool, name, ctx, args);
}

}  // namespace kelvanto::tools
