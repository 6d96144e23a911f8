#pragma once
// The agent's tools over background processes: "process_start", "process_status",
// "process_stop" and "process_logs". Look-ups by pid and port reach every process of the
// machine through /proc; stopping one the registry did not start is refused for this
// application, its ancestors and init, and under security level "strict" altogether.
#include <memory>

#include "tools/process/registry.h"
#include "tools/system/command_security.h"
#include "tools/tool.h"

namespace kelvanto::tools::process {

class ProcessStartTool : public Tool {
 public:
  ProcessStartTool(std::shared_ptr<ProcessRegistry> registry, system::SecurityLevel level,
                   system::SecurityLevelFunc level_func)
      : registry_(std::move(registry)), security_level_(std::move(level)), security_level_func_(std::move(level_func)) {}
  std::string Description() const override;
  // The process record; a refused or blocked command gives {"error", "blocked": true, ...,
  // "status": "blocked"} and starts nothing. Errors: "command is required" and those of
  // ProcessRegistry::Start.
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
  std::string Name() const override { return "process_start"; }
  Json Schema() const override;

 private:
  std::shared_ptr<ProcessRegistry> registry_;
  system::SecurityLevel security_level_;
  system::SecurityLevelFunc security_level_func_;
};

class ProcessStatusTool : public Tool {
 public:
  explicit ProcessStatusTool(std::shared_ptr<ProcessRegistry> registry) : registry_(std::move(registry)) {}
  std::string Description() const override;
  // By "processId", else "pid", else "port", else the list of every managed process.
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
  std::string Name() const override { return "process_status"; }
  Json Schema() const override;

 private:
  std::shared_ptr<ProcessRegistry> registry_;
};

class ProcessStopTool : public Tool {
 public:
  ProcessStopTool(std::shared_ptr<ProcessRegistry> registry, system::SecurityLevel level,
                  system::SecurityLevelFunc level_func)
      : registry_(std::move(registry)), security_level_(std::move(level)), security_level_func_(std::move(level_func)) {}
  std::string Description() const override;
  // By "processId", else "pid", else "port". A process outside the registry gives
  // {"pid", "managed": false, "stopped": true}, or, when it may not be stopped,
  // {"pid", "managed": false, "stopped": false, "blocked": true, "error"}.
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
  std::string Name() const override { return "process_stop"; }
  Json Schema() const override;

 private:
  Json StopExternal(const Context& ctx, int pid, bool force) const;

  std::shared_ptr<ProcessRegistry> registry_;
  system::SecurityLevel security_level_;
  system::SecurityLevelFunc security_level_func_;
};

class ProcessLogsTool : public Tool {
 public:
  explicit ProcessLogsTool(std::shared_ptr<ProcessRegistry> registry) : registry_(std::move(registry)) {}
  std::string Description() const override;
  // {"processId", "logPath", "content", "truncated"}: the tail of the process's log.
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
  std::string Name() const override { return "process_logs"; }
  Json Schema() const override;

 private:
  std::shared_ptr<ProcessRegistry> registry_;
};

}  // namespace kelvanto::tools::process
