#pragma once
// How dangerous a model-given command is, and which security level applies to one call.
// Under "strict" a dangerous command is refused; "confirm" only logs it (system_run); any
// other level runs it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json_fwd.h"
#include "workspace/security_level.h"

namespace kelvanto::tools::system {

// A security level: exactly "strict" or "confirm" act; anything else acts as "open".
using SecurityLevel = std::string;
inline constexpr std::string_view kLevelStrict = "strict";
inline constexpr std::string_view kLevelConfirm = "confirm";
// The level of the bot whose turn runs, as the application keeps it (see effectiveSecurityLevel).
using SecurityLevelFunc = std::function<std::string()>;

struct CommandRisk {
  bool Dangerous = false;
  std::string Reason;    // e.g. "delete drive root"
  std::string Category;  // "destructive", "system", "privilege" or "network"
};

// The first row of the dangerous-command table that matches anywhere in the trimmed command,
// then the checks on the POSIX programs the command runs (see posix_command_check.h); not
// dangerous for a blank command or when nothing matches. The table holds the Windows commands
// the model may still write; commands run in a POSIX shell, so the line is also read as that
// shell reads it.
CommandRisk AssessCommandRisk(std::string_view command);
// The same for a call at `level`: under "strict" a command whose program cannot be known
// before it runs, or that cannot be read, is dangerous too.
CommandRisk AssessCommandRisk(std::string_view command, std::string_view level);

// The level for this call: the turn's own level first (see workspace::effectiveSecurityLevel).
using workspace::effectiveSecurityLevel;

// "命令被安全策略拦截: <reason> (<category>)", the refusal text of a strict level.
std::string SecurityRefusalText(const CommandRisk& risk);

// The refusal of process_start: {"error", "blocked": true, "reason", "category",
// "status": "blocked"} when the command is dangerous and the level is "strict"; nullopt
// otherwise (nothing is logged).
std::optional<base::Json> checkProcessCommandSecurity(const Context& ctx, std::string_view command,
                                                      std::string_view configured,
                                                      const SecurityLevelFunc& level_func);

}  // namespace kelvanto::tools::system
