#include "agent/agent_security.h"

namespace kelvanto::agent {

Context WithTurnSecurityLevel(const Context& ctx, const workspace::BotContext* bot) {
  if (bot == nullptr) return ctx;
  return workspace::WithCtxValue(ctx, workspace::kSecurityLevelKey,
                                 std::string(base::TrimSpace(bot->SecurityLevel)));
}

}  // namespace kelvanto::agent
