#pragma once
// The "schedule" tool: the model creates, lists, reads, changes, completes, reopens, deletes
// and shares the user's cloud schedules, and starts or stops the reminder job. It belongs to
// the built-in MCP service "schedule_mcp", so a turn offers it only when that service is
// allowed. A result carries schedule cards beside the cloud's data (cards.h).
//
// Thread safety: immutable after construction; Execute runs on any thread as long as the
// service's caller and the two hooks may.
#include <cstdint>
#include <functional>

#include "schedule/service.h"
#include "tools/tool.h"

namespace kelvanto::tools::schedule {

struct ScheduleToolDeps {
  // The cloud schedules (an uninitialised service fails every action).
  kelvanto::schedule::Service service;
  // Starts the reminder job with an interval in seconds; empty: not available.
  std::function<Status(int64_t interval)> start_reminder_job;
  // Stops it (always succeeds); empty: not available.
  std::function<Status()> stop_reminder_job;
};

class ScheduleTool final : public McpTool {
 public:
  explicit ScheduleTool(ScheduleToolDeps deps) : deps_(std::move(deps)) {}

  std::string Description() const override;
  // {"ok", "action", "data", "parts"} on success; a failed action returns its error (the
  // failure object is what wrapAction builds and the model never sees).
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
  std::string McpServerName() const override { return "schedule_mcp"; }
  std::string Name() const override { return "schedule"; }
  Json Schema() const override;

 private:
  ScheduleToolDeps deps_;
};

// The job interval of a call: an integer, or a floating-point number truncated toward zero;
// anything else 60. Not bounded here.
int64_t ReminderIntervalArg(const Json& args);

}  // namespace kelvanto::tools::schedule
