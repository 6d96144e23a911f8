/*
 * Works out which MCP services exist, whether they are switched on and whether they are running,
 * and reports that for status views, bots and single turns. mcpServiceDescriptor reads the
 * configuration side and serviceRuntimeStatus the live side; the reporting functions combine the
 * two and add a policy where one applies. Keys pass through CanonicalServiceKey first, so the
 * legacy literature name and the current one reach the same service. The code keeps no state of
 * its own, and ensureMcpServiceDefaults is the one function that changes the configuration.
 */
#include "mcp/catalogue.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.h"

namespace kelvanto::mcp {

using base::Json;

namespace {

config::McpServiceConfig BuiltinDefault() {
  return {.enabled = true, .autoStart = true, .visibility = "public", .timeoutMs = 0};
}

}  // namespace

// Trims the key and maps the legacy literature name to the current one. Letter case is kept, so
// keys differing in case stay different services.
std::string CanonicalServiceKey(std::string_view key) {
  std::string k(base::TrimSpace(key));
  if (k == kLegacyLiteratureService) return std::string(kLiteratureService);
  return k;
}

// Compares exactly, without trimming, so pass a key that is already trimmed.
bool IsBuiltinServiceName(std::string_view key) {
  return key == kScheduleService || key == kLiteratureService || key == kLegacyLiteratureService;
}

// Returns whether the configuration was changed. A second call on the same configuration finds
// everything in place and returns false.
bool ensureMcpServiceDefaults(config::Config* cfg) {
  if (!cfg) return false;
  bool changed = false;
  // Tests for presence, not for the switch: a disabled "exa" stays disabled, but a removed one
  // comes back on the next call.
  if (!cfg->mcpServers.contains("exa")) {
    cfg->mcpServers["exa"] = config::DefaultExaServer();
    changed = true;
  }
  auto& services = cfg->mcpServices;
  if (auto legacy = services.find(std::string(kLegacyLiteratureService)); legacy != services.end()) {
    // Copied before the erase, which invalidates the iterator and the entry behind it.
    const config::McpServiceConfig old = legacy->second;
    services.erase(legacy);
    auto current = services.find(std::string(kLiteratureService));
    if (current == services.end()) {
      services[std::string(kLiteratureService)] = old;
    } else if (!current->second.enabled && old.enabled) {
      // When both names have settings, the current entry wins except for the switch: legacy on and
      // current off ends up on, with the current entry's other values kept.
      current->second.enabled = true;
    }
    changed = true;
  }
  for (std::string_view key : {kScheduleService, kLiteratureService}) {
    // emplace leaves an existing entry alone, so a built-in that the user switched off is not
    // switched on again.
    if (services.emplace(std::string(key), BuiltinDefault()).second) changed = true;
  }
  return changed;
}

// Leaves found unset for an empty key, a null configuration or an unknown service; callers must
// test it before using source or enabled.
ServiceDescriptor mcpServiceDescriptor(const config::Config* cfg, std::string_view key) {
  ServiceDescriptor d;
  d.key = CanonicalServiceKey(key);
  if (d.key.empty() || !cfg) return d;
  const auto switches = cfg->mcpServices.find(d.key);
  // A configured server stays an external service whatever "mcpServices" holds under its
  // name (a "timeoutMs" of its own, say): only its own "enabled" switches it.
  if (auto s = cfg->mcpServers.find(d.key); s != cfg->mcpServers.end() && !IsBuiltinServiceName(d.key)) {
    d.source = "external";
    d.enabled = s->second.enabled;
    d.found = true;
  } else if (switches != cfg->mcpServices.end()) {
    // Reached by any name that has switches but no configured server, even one that is not a known
    // built-in.
    d.source = "builtin";
    d.enabled = switches->second.enabled;
    d.found = true;
  } else if (IsBuiltinServiceName(d.key)) {
    // A built-in without a settings entry counts as enabled, in line with BuiltinDefault.
    d.source = "builtin";
    d.enabled = true;
    d.found = true;
  }
  return d;
}

// Selects by source and not by switch, so disabled servers are included. A server configured under
// a built-in's name is left out, because the descriptor reports it as built-in.
std::map<std::string, config::McpServerConfig> externalMcpServerConfigs(const config::Config& cfg) {
  std::map<std::string, config::McpServerConfig> out;
  for (const auto& [name, server] : cfg.mcpServers) {
    if (mcpServiceDescriptor(&cfg, name).source == "external") out.emplace(name, server);
  }
  return out;
}

// Expects a canonical key, as the legacy literature name is not recognised here. Built-ins are
// judged from the facts alone and carry no error text; other services take the first row whose
// trimmed name matches, and no row means stopped.
std::pair<std::string, std::string> serviceRuntimeStatus(const RuntimeFacts& facts, std::string_view key) {
  if (key == kLiteratureService) return {facts.agent && facts.literature_open ? "running" : "stopped", ""};
  if (key == kScheduleService) {
    return {facts.agent && !base::IsBlank(facts.access_token) ? "running" : "stopped", ""};
  }
  for (const auto& row : facts.servers) {
    if (base::TrimSpace(row.name) == key) {
      return {std::string(base::TrimSpace(row.status)), std::string(base::TrimSpace(row.error))};
    }
  }
  return {"stopped", ""};
}

Json serviceStatusRecord(const config::Config* cfg, const RuntimeFacts& facts, std::string_view key) {
  const ServiceDescriptor d = mcpServiceDescriptor(cfg, key);
  if (d.key.empty()) return Json{{"key", ""}, {"status", "stopped"}, {"error", "service key is empty"}};
  if (!d.found) return Json{{"key", d.key}, {"status", "stopped"}, {"error", "service not found"}};
  auto [status, error] = serviceRuntimeStatus(facts, d.key);
  const bool running = d.enabled && status == "running";
  // A service can still be running after it was switched off; this record then shows it as
  // stopped. The bot and turn rows below keep the raw runtime status instead.
  if (!d.enabled && status == "running") status = "stopped";
  return Json{{"key", d.key},
              {"name", d.key},
              {"type", d.source == "builtin" ? "virtual" : "server"},
              {"source", d.source},
              {"enabled", d.enabled},
              {"status", status},
              {"running", running},
              {"error", error}};
}

// Ignores case and surrounding spaces, so " Deny " becomes "deny"; whatever is neither allow nor
// deny becomes "inherit".
std::string normalizeMcpPolicyValue(std::string_view value) {
  const std::string v = base::ToLower(base::TrimSpace(value));
  if (v == "allow" || v == "deny") return v;
  return "inherit";
}

Json effectiveMcpForBot(const config::Config& cfg, const RuntimeFacts& facts, const std::vector<std::string>& keys,
                        const std::map<std::string, std::string>& policy) {
  Json out = Json::array();
  for (const std::string& key : keys) {
    const ServiceDescriptor d = mcpServiceDescriptor(&cfg, key);
    if (!d.found) continue;
    // The policy is looked up, and the row labelled, by the key as the caller wrote it, while the
    // status uses the canonical key.
    auto p = policy.find(key);
    const std::string pol = p == policy.end() ? "inherit" : normalizeMcpPolicyValue(p->second);
    auto [status, error] = serviceRuntimeStatus(facts, d.key);
    const bool effective = d.enabled && pol != "deny" && status == "running";
    // The first obstacle in this order is reported: a service that is both disabled and denied
    // shows GLOBAL_DISABLED. A policy of "allow" overrides neither a disabled switch nor an
    // offline service.
    std::string reason = "allowed";
    if (!d.enabled) {
      reason = "GLOBAL_DISABLED";
    } else if (pol == "deny") {
      reason = "BOT_DENY";
    } else if (status != "running") {
      reason = "SERVICE_OFFLINE";
    }
    out.push_back(Json{{"key", key},
                       {"policy", pol},
                       {"globalEnabled", d.enabled},
                       {"runtimeStatus", status},
                       {"effectiveEnabled", effective},
                       {"reason", reason},
                       {"error", error}});
  }
  return out;
}

TurnMcp resolveEffectiveMcpForTurn(const config::Config* cfg, const RuntimeFacts& facts,
                                   const std::vector<std::string>& selection) {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const auto& entry : selection) {
    std::string k(base::TrimSpace(entry));
    // Repeats are detected after trimming, so " exa ", "exa" and "" leave a single key, in order
    // of first appearance.
    if (k.empty() || !seen.insert(k).second) continue;
    keys.push_back(std::move(k));
  }
  TurnMcp out;
  // With no usable selection both lists stay unset. That differs from the empty lists produced
  // when keys were selected but none of them was found.
  if (keys.empty()) return out;
  out.allowed.emplace();
  out.rows.emplace();
  for (const auto& key : keys) {
    const ServiceDescriptor d = mcpServiceDescriptor(cfg, key);
    if (!d.found) continue;
    auto [status, error] = serviceRuntimeStatus(facts, d.key);
    const bool effective = d.enabled && status == "running";
    const char* reason = effective ? "allowed" : (d.enabled ? "SERVICE_OFFLINE" : "GLOBAL_DISABLED");
    // The legacy and current literature names are distinct selections with one canonical key, so
    // they may give two rows but just one allowed entry.
    if (effective && std::find(out.allowed->begin(), out.allowed->end(), d.key) == out.allowed->end()) {
      out.allowed->push_back(d.key);
    }
    out.rows->push_back(Json{{"key", key},
                             {"policy", "session"},
                             {"globalEnabled", d.enabled},
                             {"runtimeStatus", status},
                             {"effectiveEnabled", effective},
                             {"reason", reason},
                             {"error", error}});
  }
  return out;
}

// Strings come back trimmed and without quotes, null as empty text, and other values as their JSON
// text, such as true or 12.
std::string mcpStringFromAny(const Json& value) {
  if (value.is_string()) return std::string(base::TrimSpace(value.get<std::string>()));
  if (value.is_null()) return "";
  return std::string(base::TrimSpace(base::DumpJson(value)));
}

// Writes one line per row, for example "- exa: runtime=stopped, policy=session, effective=false,
// reason=SERVICE_OFFLINE". Rows that are not objects or lack a key are skipped, and other empty
// text fields get defaults.
std::string mcpSummaryText(const std::vector<Json>& rows) {
  std::vector<std::string> lines;
  auto field = [](const Json& row, const char* name) {
    auto it = row.find(name);
    return it == row.end() ? std::string() : mcpStringFromAny(*it);
  };
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    const std::string key = field(row, "key");
    if (key.empty()) continue;
    std::string runtime = field(row, "runtimeStatus");
    std::string policy = field(row, "policy");
    std::string reason = field(row, "reason");
    if (runtime.empty()) runtime = "unknown";
    if (policy.empty()) policy = "inherit";
    if (reason.empty()) reason = "allowed";
    auto eff = row.find("effectiveEnabled");
    // Only a real JSON boolean counts; the string "true" or a missing field reads as false.
    const bool effective = eff != row.end() && eff->is_boolean() && eff->get<bool>();
    lines.push_back(fmt::format("- {}: runtime={}, policy={}, effective={}, reason={}", key, runtime, policy,
                                effective ? "true" : "false", reason));
  }
  return base::Join(lines, "\n");
}

}  // namespace kelvanto::mcp
