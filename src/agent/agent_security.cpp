#include "agent/agent_security.h"

namespace kelvanto::agent {

Context WithTurnSecurityLevel(const Context& ctx, const workspace::BotContext* bot) {
  if (bot == nullptr) return ctx;
  return workspace::WithCtxValue(ctx, workspace::kSecurityLevelKey,
                                 std::string(base::TrimSpace(bot->SecurityLevel)));
}

std::string TurnSecurityLevel(const workspace::BotContext* bot, std::string_view configured) {
  // Without a bot the tools read Settings' level as it stands; the agent is rebuilt whenever
  // Settings change, so the level it was built with is that one.
  return effectiveSecurityLevel(WithTurnSecurityLevel(Context::Background(), bot), configured, nullptr);
}

}  // namespace kelvanto::agent
