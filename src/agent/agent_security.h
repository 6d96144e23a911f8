#pragma once
// The command security level of a turn's tools. A turn of a bot always carries that bot's own
// level on its request context, so a level stored for another bot (the application keeps the
// level of the bot that streamed last as a process-wide fallback) never reaches it; the
// process-wide fallback applies only to turns that have no bot at all.
#include "base/context.h"
#include "base/text.h"
#include "workspace/bot_context.h"
#include "workspace/security_level.h"
#include "workspace/turn_context.h"

namespace kelvanto::agent {

// The context a turn of this bot runs under. With a bot, the "security_level" value is set to
// the bot's trimmed level, also when that is blank (a blank value marks a bot turn whose bot
// has no level of its own), replacing whatever the caller's context carried. Without a bot
// the context is returned as it is.
Context WithTurnSecurityLevel(const Context& ctx, const workspace::BotContext* bot);

// The level a tool applies to one call (see workspace/security_level.h).
using workspace::effectiveSecurityLevel;

// The level the tools of a turn of this bot (null: no bot) apply, for tools built with
// `configured`: the rule above, so that what the prompt tells the model is what is enforced.
std::string TurnSecurityLevel(const workspace::BotContext* bot, std::string_view configured);

}  // namespace kelvanto::agent
