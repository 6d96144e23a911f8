// The agent built from the live configuration, and the bound methods of the application's own
// chat session.
#include "app/app_agent.h"

#include "agent/session_settings.h"
#include "agent/skills.h"
#include "app/app.h"
#include "base/log.h"

namespace kelvanto::app {

using base::Json;

agent::AgentConfig BuildAgentConfig(const config::Config& cfg) {
  const config::AgentDefaults& defaults = cfg.agents.defaults;
  agent::AgentConfig out;
  out.ID = std::string(kAgentID);
  out.Model.Primary = defaults.model.primary;
  out.Model.Fallbacks = defaults.model.fallbacks.value_or(std::vector<std::string>{});
  out.SkillInlineMax = defaults.skillInlineMax;
  out.PolicyMode = defaults.prompt.policyMode;
  out.Session = agent::SessionSettingsFromConfig(cfg.session);
  return out;
}

std::string AppChatSessionKey(std::string_view bot_id) {
  if (bot_id.empty()) return std::string(kAppSessionKey);
  return "bot-" + std::string(bot_id);
}

void App::SetCurSecurityLevel(std::string level) {
  std::lock_guard lock(securityLevelMu_);
  curSecurityLevel_ = std::move(level);
}

std::string App::SecurityLevel() const {
  {
    std::lock_guard lock(securityLevelMu_);
    if (!curSecurityLevel_.empty()) return curSecurityLevel_;
  }
  auto cfg = LiveConfig();
  return cfg ? cfg->tools.securityLevel : std::string();
}

// Callers hold the configuration writer lock (or run at start-up), right after initModels, so
// the agent always matches the configuration and model manager published last.
void App::initAgentWithOptions(bool start_mcp) {
  // GAP: a running cron manager is stopped here (its jobs do not survive a rebuild).
  auto cfg = LiveConfig();
  if (!cfg) cfg = std::make_shared<const config::Config>(config::DefaultConfig());
  agent::AgentConfig agent_cfg = BuildAgentConfig(*cfg);
  // GAP: the process registry is made here when missing.

  auto registry = tools::NewRegistry();
  BuiltinToolDeps deps;
  deps.config = cfg;
  deps.live_config = [this] { return LiveConfig(); };
  deps.security_level = cfg->tools.securityLevel;
  deps.security_level_func = [this] { return SecurityLevel(); };
  RegisterBuiltinTools(*registry, hooks_.builtin_tools ? *hooks_.builtin_tools : BuiltinTools(), deps);

  // GAP: the MCP server manager is made here when missing; the bridged tools of the external
  // servers already running are registered (configuredThirdPartyMCPTools), after starting
  // them first when `start_mcp` is set and any external server is configured.

  auto built = agent::New(std::move(agent_cfg), registry, Models());
  auto skills = agent::LoadSkills({std::string(kGlobalSkillsDir)});
  const size_t skill_count = skills.size();
  built->SetSkills(std::move(skills));
  // GAP: when the token reporter exists it becomes the agent's token recorder.
  agent_.Store(built);

  log::Info()
      .Str("model", cfg->agents.defaults.model.primary)
      .Str("policyMode", built->PolicyMode())
      .Str("promptVersion", built->SystemPromptVersion())
      .Int("tools", static_cast<int64_t>(registry->List().size()))
      .Int("skills", static_cast<int64_t>(skill_count))
      .Int("mcpServers", static_cast<int64_t>(cfg->mcpServers.size()))
      .Bool("mcpStarted", start_mcp)
      .Msg("agent initialized");
}

void App::ResetChat(std::string_view bot_id) {
  auto current = Agent();
  if (!current) return;
  current->ResetSession(AppChatSessionKey(bot_id));
}

Json App::SessionInfo() const {
  int64_t messages = 0;
  int64_t tokens = 0;
  if (auto current = Agent()) {
    if (auto session = current->GetSession(kAppSessionKey)) {
      messages = static_cast<int64_t>(session->MessageCount());
      tokens = session->EstimatedTokens();
    }
  }
  return Json{{"messages", messages}, {"tokens", tokens}};
}

}  // namespace kelvanto::app
