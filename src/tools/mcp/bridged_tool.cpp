/*
 * Presents a tool listed by an MCP server as an agent tool with a name the model can call. Names
 * flow one way: each half is sanitised, the halves are joined and cut, and a hash of the raw names
 * is appended. Calls therefore do not decode the safe name; a BridgedTool keeps the raw server and
 * tool names and passes those to the manager.
 */
#include "tools/mcp/bridged_tool.h"

#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"

namespace kelvanto::tools::mcp {

namespace {

// The limit leaves room for the suffix: 55 characters, one "_" and 8 hex digits make 64.
constexpr size_t kBaseLimit = 55;

bool IsAsciiAlnum(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
}

std::string_view TrimSeparators(std::string_view s) {
  while (!s.empty() && (s.front() == '_' || s.front() == '-')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '_' || s.back() == '-')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string sanitizeToolNamePart(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return "mcp";
  std::string out;
  bool after_separator = false;
  for (size_t i = 0; i < trimmed.size();) {
    size_t width = 1;
    const char32_t r = base::DecodeRune(trimmed, i, &width);
    i += width;
    if (IsAsciiAlnum(r)) {
      out.push_back(static_cast<char>(r));
      after_separator = false;
      continue;
    }
    // Only the first separator of a run is written: in "a.-b" the dot gives "_" and the "-" is
    // skipped, so the result is "a_b".
    if (!after_separator) out.push_back(r == '_' || r == '-' ? static_cast<char>(r) : '_');
    after_separator = true;
  }
  std::string result(TrimSeparators(out));
  return result.empty() ? "mcp" : result;
}

std::string SafeToolName(std::string_view server, std::string_view tool) {
  std::string base(TrimSeparators(sanitizeToolNamePart(server) + "_" + sanitizeToolNamePart(tool)));
  // The base is ASCII only, so a byte cut is a character cut.
  if (base.size() > kBaseLimit) base = std::string(TrimSeparators(std::string_view(base).substr(0, kBaseLimit)));
  // The NUL keeps the boundary between the names in the hash; without it ("ab", "c") and ("a",
  // "bc") would hash the same bytes.
  std::string raw(server);
  raw.push_back('\0');
  raw.append(tool);
  return base + "_" + base::Sha1Hex(raw).substr(0, 8);
}

BridgedTool::BridgedTool(std::string server_name, kelvanto::mcp::ToolSchema schema,
                         std::shared_ptr<kelvanto::mcp::Manager> manager)
    : serverName_(std::move(server_name)), schema_(std::move(schema)), manager_(std::move(manager)) {}

std::string BridgedTool::Description() const { return schema_.description; }

Result<Json> BridgedTool::Execute(const Context& ctx, const Json& args) const {
  return manager_->CallTool(ctx, serverName_, schema_.name, args);
}

std::string BridgedTool::McpServerName() const { return serverName_; }

std::string BridgedTool::Name() const { return SafeToolName(serverName_, schema_.name); }

Json BridgedTool::Schema() const {
  if (schema_.inputSchema) return *schema_.inputSchema;
  return Json{{"type", "object"}, {"properties", Json::object()}};
}

std::vector<std::shared_ptr<Tool>> BridgeServer(const std::shared_ptr<kelvanto::mcp::Manager>& manager,
                                                const std::string& server_name,
                                                const std::vector<kelvanto::mcp::ToolSchema>& tools) {
  std::vector<std::shared_ptr<Tool>> out;
  out.reserve(tools.size());
  // Each tool shares ownership of the manager, so the manager lives at least as long as any tool
  // made here.
  for (const auto& schema : tools) out.push_back(std::make_shared<BridgedTool>(server_name, schema, manager));
  return out;
}

}  // namespace kelvanto::tools::mcp
