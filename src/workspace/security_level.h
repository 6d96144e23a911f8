#pragma once
// The command security level a tool applies to one call. It lives beside the turn's context
// values it reads, so that tool families use it without seeing the agent.
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/text.h"
#include "workspace/turn_context.h"

namespace kelvanto::workspace {

// The level a tool applies to one call:
//  - a bot turn (a "security_level" value present): that level when not blank, else the
//    tool's configured level, else "open"; the level function is not consulted;
//  - any other call: the level function's result when not empty, else the configured level,
//    else "open".
inline std::string effectiveSecurityLevel(const Context& ctx, std::string_view configured,
                                          const std::function<std::string()>& level_func) {
  if (const std::string* v = CtxValue<std::string>(ctx, kSecurityLevelKey)) {
    std::string_view own = base::TrimSpace(*v);
    if (!own.empty()) return std::string(own);
  } else if (level_func) {
    std::string global = level_func();
    if (!global.empty()) return global;
  }
  if (!configured.empty()) return std::string(configured);
  return "open";
}

}  // namespace kelvanto::workspace
