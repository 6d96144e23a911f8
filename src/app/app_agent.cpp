// The agent built from the live configuration, and the bound methods of the application's own
// chat session.
#include "app/app_agent.h"

#include "agent/session_settings.h"
#include "agent/skills.h"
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
  out.SecurityLevel = cfg.tools.securityLevel;
  out.Session = agent::SessionSettingsFromConfig(cfg.session);
  return out;
}

std::string AppChatSessionKey(std::string_view bot_id) {
  if (bot_id.empty()) return std::string(kAppSessionKey);
  return "bot-" + std::string(bot_id);
}

}  // namespace kelvanto::app
