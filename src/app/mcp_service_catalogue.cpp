// The MCP service catalogue as the page reaches it: the services' status and switches, and
// the bots' MCP policy (shown beside the effective state; a turn never reads it).
#include "app/mcp_service.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "chat/bot_config.h"
#include "chat/ids.h"
#include "chat/layout.h"
#include "chat/managed_projects.h"
#include "chat/session_rules.h"
#include "specialassistants/specialassistants.h"

namespace kelvanto::app {

using base::Json;

// Without a live configuration the list is empty, not an error. The facts are taken once before
// the loop, so the rows all describe the same moment.
Json McpService::ListMcpServices() const {
  Json out = Json::array();
  auto cfg = config_.LiveConfig();
  if (!cfg) return out;
  const mcp::RuntimeFacts facts = runtimeFacts();
  for (const auto& key : chat::DiscoverableMcpServiceKeys(*cfg)) {
    out.push_back(mcp::serviceStatusRecord(cfg.get(), facts, key));
  }
  return out;
}

// Unlike the list, this goes on without a live configuration: cfg.get() is then null and is passed
// as such.
Json McpService::GetMcpServiceStatus(std::string_view key) const {
  auto cfg = config_.LiveConfig();
  return mcp::serviceStatusRecord(cfg.get(), runtimeFacts(), key);
}

Status McpService::SetMcpServiceEnabled(std::string_view key_view, bool enabled) {
  // The canonical key is used from here on, so a switch sent as "literature_mcp" is stored under
  // "literature-library".
  const std::string key = mcp::CanonicalServiceKey(key_view);
  if (key.empty()) return Err("service key is required");
  // These two have no server entry and no process to start or stop. Their switch lives in
  // mcpServices, where operator[] makes the entry when it is missing.
  if (key == mcp::kScheduleService || key == mcp::kLiteratureService) {
    KV_TRY(saveRuntimeConfig([&](config::Config& c) {
      config::McpServiceConfig& entry = c.mcpServices[key];
      entry.enabled = enabled;
      if (base::IsBlank(entry.visibility)) entry.visibility = "public";
    }));
    log::Info().Str("service", key).Bool("enabled", enabled).Msg("virtual mcp service toggled");
    return Ok();
  }
  auto cfg = config_.LiveOrDefault();
  // Checked before saving, so an unknown name writes nothing.
  if (!cfg->mcpServers.contains(key)) return Err("mcp service {} not found", base::Quote(key));
  KV_TRY(saveRuntimeConfig([&](config::Config& c) {
    // Looked up again in the configuration being saved: a server removed since the check above is
    // left out, not created anew.
    if (auto it = c.mcpServers.find(key); it != c.mcpServers.end()) it->second.enabled = enabled;
  }));
  // The switch is already saved here, so a failing start or stop is reported while the new setting
  // stays.
  return enabled ? StartMcpServerByName(key) : StopMcpServer(key);
}

Result<McpService::PolicyTarget> McpService::loadBotPolicyConfig(std::string_view bot_id) const {
  std::string id(base::TrimSpace(bot_id));
  if (id.empty()) return Err("bot ID is required");
  // The identifier names the folder whose bot.json is read and written: one plain element,
  // as every bot method demands, before anything touches the disk.
  KV_TRY(chat::ValidateIdentifier("bot id", id));
  auto user = chat_.core().User();
  if (!user) return Wrap(user.error(), "get user uuid");
  // A managed project's bot shares the code assistant's policy. The swap must come before the
  // folder is worked out, or another bot.json would be used.
  if (chat::ResolveManagedCodeProjectByBotID(*user, id)) id = std::string(specialassistants::kCodeAssistantID);
  PolicyTarget t;
  t.bot_id = id;
  t.dir = chat::BotDirForUser(*user, id);
  auto text = chat::ReadBotFile(t.dir);
  if (!text) return Wrap(text.error(), "read bot config");
  auto cfg = chat::DecodeBotConfig(*text);
  if (!cfg) return Wrap(cfg.error(), "parse bot config");
  t.cfg = std::move(*cfg);
  t.cfg.mcpPolicy = chat::NormalizeMcpPolicyMap(t.cfg.mcpPolicy);
  return t;
}

// Reads the whole bot configuration, changes one entry and writes it all back. " DENY " is stored
// as "deny", and an unknown word such as "sometimes" as "inherit".
Status McpService::SetBotMcpPolicy(std::string_view bot_id, std::string_view key_view, std::string_view policy) {
  PolicyTarget t = KV_TRY(loadBotPolicyConfig(bot_id));
  const std::string key(base::TrimSpace(key_view));
  if (key.empty()) return Err("service key is required");
  t.cfg.mcpPolicy[key] = mcp::normalizeMcpPolicyValue(policy);
  t.cfg.mcpPolicy = chat::NormalizeMcpPolicyMap(t.cfg.mcpPolicy);
  KV_TRY(chat::SaveBotConfig(t.dir, t.cfg));
  // Reached only after a successful save, so the mirror is not given a policy that the disk lacks.
  chat_.core().mirror().SyncBot(t.cfg);
  return Ok();
}

Result<Json> McpService::GetBotMcpPolicy(std::string_view bot_id) const {
  std::string id(base::TrimSpace(bot_id));
  // Checked here as well because load errors become an empty object below: a malformed identifier
  // must still fail, while a blank or unreadable bot answers {}.
  if (!id.empty()) KV_TRY(chat::ValidateIdentifier("bot id", id));
  auto t = loadBotPolicyConfig(bot_id);
  if (!t) return Json::object();
  return Json(t->cfg.mcpPolicy);
}

Result<Json> McpService::GetEffectiveMcpForBot(std::string_view bot_id) const {
  std::string id(base::TrimSpace(bot_id));
  if (!id.empty()) KV_TRY(chat::ValidateIdentifier("bot id", id));
  auto cfg = config_.LiveConfig();
  if (!cfg) return Json::array();
  std::map<std::string, std::string> policy;
  // A bot that cannot be loaded leaves the map empty, and the services are then judged without any
  // bot policy.
  if (auto t = loadBotPolicyConfig(bot_id)) policy = t->cfg.mcpPolicy;
  return mcp::effectiveMcpForBot(*cfg, runtimeFacts(), chat::DiscoverableMcpServiceKeys(*cfg), policy);
}

}  // namespace kelvanto::app
