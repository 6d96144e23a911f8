#pragma once
// The command security level of a turn's tools. A turn of a bot always carries that bot's own
// level on its request context, so a level stored for another bot (the application keeps the
// level of the bot that streamed last as a process-wide fallback) never reaches it; the
// process-wide fallback applies only to turns that have no bot at all.
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/text.h"
#include "workspace/bot_context.h"
#include "workspace/turn_context.h"

namespace kelvanto::agent {

// The context a turn of this bot runs under. With a bot, the "security_level" value is set to
// the bot's trimmed level, also when that is blank (a blank value marks a bot turn whose bot
// has no level of its own), replacing whatever the caller's context carried. Without a bot
// the context is returned as it is.
Context WithTurnSecurityLevel(const Context& ctx, const workspace::BotContext* bot);

// The level a tool applies to one call:
//  - a bot turn (a "security_level" value present): that level when not blank, else the
//    tool's configured level, else "open"; the level function is not consulted;
//  - any other call: the level function's result when not empty, else the configured level,
//    else "open".
// Header-only so that tool modules can use it without linking the agent.
inline std::string effectiveSecurityLevel(const Context& ctx, std::string_view configured,
                                          const std::function<std::string()>& level_func) {
  if (const std::string* v = workspace::CtxValue<std::string>(ctx, workspace::kSecurityLevelKey)) {
    std::string_view own = base::TrimSpace(*v);
    if (!own.empty()) return std::string(own);
  } else if (level_func) {
    std::string global = level_func();
    if (!global.empty()) return global;
  }
  if (!configured.empty()) return std::string(configured);
  return "open";
}

}  // namespace kelvanto::agent
