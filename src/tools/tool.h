#pragma once
// The contract every capability the language model may call fulfils. A registry (registry.h)
// holds the tools of one agent and runs them by name.
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::tools {

using base::Json;

// One tool. Execute is called from several threads at once (the tool calls of one model
// response run concurrently, and several chat turns run at the same time), also for the same
// tool, so implementations must be safe for concurrent use. Name, Description, Schema (and
// McpServerName) are called while the registry holds its lock: they must not block and must
// not call back into the registry.
class Tool {
 public:
  virtual ~Tool() = default;

  // The text the model sees about the tool.
  virtual std::string Description() const = 0;
  // Runs the tool. `ctx` is the turn's cancellable request context with the per-turn values;
  // `args` is the decoded argument object of the model's call (always a JSON object when the
  // call comes through the registry). The value must be JSON-encodable; an error's text is
  // what the model is shown.
  virtual Result<Json> Execute(const Context& ctx, const Json& args) const = 0;
  // The name the model sees and calls; the registry key. Must not change over the tool's life.
  virtual std::string Name() const = 0;
  // A JSON Schema object describing `args`, sent unchanged as the function's "parameters".
  virtual Json Schema() const = 0;
};

// A tool that belongs to an MCP service (the literature tools, the schedule tool, bridged tools
// of external MCP servers). Such a tool is offered only when its service is enabled for the
// turn. Deriving from McpTool is the only thing that marks a tool as one.
class McpTool : public Tool {
 public:
  // The name of the service the tool belongs to, e.g. "literature-library".
  virtual std::string McpServerName() const = 0;
};

// The agent runtime of a turn: exactly "code" is the code runtime; every other text, the empty
// one included, is the assistant runtime.
using ToolRuntime = std::string;
inline constexpr std::string_view kRuntimeAssistant = "assistant";
inline constexpr std::string_view kRuntimeCode = "code";

// "code" for exactly "code" (case-sensitive, untrimmed); "assistant" for anything else.
std::string_view NormalizeToolRuntime(std::string_view runtime);

}  // namespace kelvanto::tools
