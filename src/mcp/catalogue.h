#pragma once
// The MCP services a chat may use: the two built-in services (their switches in
// "mcpServices") and the external servers of "mcpServers". Defaults and the legacy key's
// migration, a key's descriptor and runtime status, the status records the page reads, the
// bot's view of them, and the selection of one chat turn with its summary for the prompt.
//
// Every function is pure over the configuration record and the runtime facts it is given, so
// the caller decides which snapshot it reads; nothing here locks or blocks.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "mcp/manager.h"

namespace kelvanto::mcp {

inline constexpr std::string_view kScheduleService = "schedule_mcp";
inline constexpr std::string_view kLiteratureService = "literature-library";
inline constexpr std::string_view kLegacyLiteratureService = "literature_mcp";

// Trimmed, with the legacy "literature_mcp" read as "literature-library".
std::string CanonicalServiceKey(std::string_view key);
// "schedule_mcp", "literature-library" or the legacy "literature_mcp".
bool IsBuiltinServiceName(std::string_view key);

// Fills in both sections' defaults ("exa", "schedule_mcp", "literature-library") and moves a
// legacy "literature_mcp" entry to "literature-library". True when anything changed (the
// caller saves); null changes nothing.
bool ensureMcpServiceDefaults(config::Config* cfg);

struct ServiceDescriptor {
  std::string key;     // canonical
  std::string source;  // "builtin" | "external"
  bool enabled = false;
  bool found = false;
};
ServiceDescriptor mcpServiceDescriptor(const config::Config* cfg, std::string_view key);

// The "mcpServers" entries that are external services (every one but those named like a
// built-in service): what the agent build and the warm-up start and bridge.
std::map<std::string, config::McpServerConfig> externalMcpServerConfigs(const config::Config& cfg);

// What the runtime status reads besides the configuration.
struct RuntimeFacts {
  bool agent = false;            // an agent exists
  bool literature_open = false;  // the current user's literature library is open
  std::string access_token;      // the cloud account's current access token
  std::vector<ServerStatus> servers;  // the manager's rows; empty without a manager
};

// (status, error) of a canonical key: the built-ins from the facts, a server from its row.
std::pair<std::string, std::string> serviceRuntimeStatus(const RuntimeFacts& facts, std::string_view key);

// The record of GetMcpServiceStatus.
base::Json serviceStatusRecord(const config::Config* cfg, const RuntimeFacts& facts, std::string_view key);

// "allow" and "deny" (trimmed, lower-cased) stay; anything else is "inherit".
std::string normalizeMcpPolicyValue(std::string_view value);

// The effective records of one bot over `keys` (the discoverable keys, in order).
base::Json effectiveMcpForBot(const config::Config& cfg, const RuntimeFacts& facts,
                              const std::vector<std::string>& keys,
                              const std::map<std::string, std::string>& policy);

struct TurnMcp {
  // Absent (not empty) when the selection holds no key at all.
  std::optional<std::vector<std::string>> allowed;
  std::optional<std::vector<base::Json>> rows;
};
// The services a turn may use of the session's selection: trimmed, first occurrence kept,
// unknown keys dropped without a row. An allowed key is the canonical one (the row keeps the
// key as given), so a legacy selection reaches the tools that answer the canonical key.
TurnMcp resolveEffectiveMcpForTurn(const config::Config* cfg, const RuntimeFacts& facts,
                                   const std::vector<std::string>& selection);

// A text value trimmed; anything else printed and trimmed.
std::string mcpStringFromAny(const base::Json& value);
// One line per row with a key: "- %s: runtime=%s, policy=%s, effective=%t, reason=%s".
std::string mcpSummaryText(const std::vector<base::Json>& rows);

}  // namespace kelvanto::mcp
