#pragma once
// How dangerous a model-given command is, and which security level applies to one call.
// Under "strict" a dangerous command is refused; "confirm" only logs it (system_run); any
// other level runs it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_security.h"
#include "base/context.h"
#include "base/json_fwd.h"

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

// The first row of the dangerous-command table that matches anywhere in the trimmed command;
// not dangerous for a blank command or when no row matches. The table holds the Windows
// commands the model may still write and their POSIX counterparts, since commands run in a
// POSIX shell: recursive removal of /, ~, $HOME or a top-level system folder; mkfs, wipefs
// and writes onto a block device; shutdown and reboot; sudo, su, doas and pkexec; chmod or
// chown -R on /; a download piped into a shell; a fork bomb.
CommandRisk AssessCommandRisk(std::string_view command);

// The level for this call: the turn's own level first (see agent::effectiveSecurityLevel).
using agent::effectiveSecurityLevel;

// "命令被安全策略拦截: <reason> (<category>)", the refusal text of a strict level.
std::string SecurityRefusalText(const CommandRisk& risk);

// The refusal of process_start: {"error", "blocked": true, "reason", "category",
// "status": "blocked"} when the command is dangerous and the level is "strict"; nullopt
// otherwise (nothing is logged).
std::optional<base::Json> checkProcessCommandSecurity(const Context& ctx, std::string_view command,
                                                      std::string_view configured,
                                                      const SecurityLevelFunc& level_func);

}  // namespace kelvanto::tools::system
