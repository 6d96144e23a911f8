#pragma once
// The "system_run" tool: one short-lived shell command under the security level, with a
// time-out and capped, cleaned output.
#include <string>

#include "tools/system/command_security.h"
#include "tools/tool.h"

namespace kelvanto::tools::system {

inline constexpr int kDefaultRunTimeoutSeconds = 30;
inline constexpr int64_t kDefaultMaxOutputBytes = 131072;

class SystemRunTool : public Tool {
 public:
  SystemRunTool(SecurityLevel level, SecurityLevelFunc level_func)
      : security_level_(std::move(level)), security_level_func_(std::move(level_func)) {}

  std::string Description() const override;
  // Fails only when "command" is not a string. A refused, blocked, failed or timed-out
  // command is a result: {"command", "stdout", "stderr", "exitCode", "timedOut",
  // "durationMs", "stdoutTruncated", "stderrTruncated", "shellBackend", "error" when the run
  // failed}.
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
  std::string Name() const override { return "system_run"; }
  Json Schema() const override;

 private:
  SecurityLevel security_level_;
  SecurityLevelFunc security_level_func_;
};

// The working folder of a tool command in this turn: in a code turn the repository, else the
// bot folder; empty when that is blank or not an existing folder.
std::string commandWorkDirFromContext(const Context& ctx);

}  // namespace kelvanto::tools::system
