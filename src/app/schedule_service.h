#pragma once
// The user's cloud schedules for the page and the agent: the schedule methods (each a fresh
// schedule client over the signed-in cloud request, run under the application's context),
// the reminder job that announces due reminders to the page, and what the "schedule" tool is
// made from at every agent build.
//
// Thread safety: every method may be called from any thread. The job guards itself
// (schedule/reminder_job.h); this service holds no other state.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "app/service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "cloud/token_reporter.h"
#include "rpc/events.h"
#include "schedule/reminder_job.h"
#include "schedule/service.h"
#include "tools/schedule/schedule_tool.h"

namespace kelvanto::app {

class AccountService;
class McpService;

struct ScheduleServiceDeps {
  // The application's context: schedule calls and reminder queries run under it.
  Context lifetime = Context::Background();
  // Whether start-up has run (the job refuses to start before and emits nothing).
  std::function<bool()> app_ready;
  const base::Clock* clock = nullptr;
  // Tests: the ticker of every reminder job; null: a real interval ticker.
  std::function<std::unique_ptr<cloud::Ticker>(std::chrono::seconds)> reminder_ticker;
};

class ScheduleService final : public Service {
 public:
  ScheduleService(AccountService& account, McpService& mcp, rpc::EventSink& events, ScheduleServiceDeps deps);
  ~ScheduleService() override;
  void Register(rpc::Bindings& b) override;
  // Shutdown: stops the reminder job and ends its query.
  void Stop(const Context& ctx) override;
  // A new user: the old one's job stops (the warm-up starts one for the new user); the
  // announced reminders are kept.
  void OnUserSwitch(const Context& ctx, std::string_view user) override;

  // ---- bound: schedules ----
  Result<base::Json> ScheduleCreate(const base::Json& payload);
  Result<base::Json> ScheduleList(const base::Json& query);
  Result<base::Json> ScheduleGet(std::string_view id);
  Result<base::Json> ScheduleUpdate(std::string_view id, const base::Json& payload);
  Result<base::Json> ScheduleDelete(std::string_view id);
  Result<base::Json> ScheduleComplete(std::string_view id);
  Result<base::Json> ScheduleReopen(std::string_view id);
  Result<base::Json> ScheduleShare(std::string_view id, const base::Json& payload);
  Result<base::Json> ScheduleUnshare(std::string_view id, std::string_view user_id);
  Result<base::Json> ScheduleSharedList(const base::Json& query);
  Result<base::Json> ScheduleReminders();
  base::Json ScheduleMcpServiceStatus() const;

  // ---- bound: the reminder job ----
  // "app not ready" / "not logged in" leave a running job alone; 0 or less polls every 60 s.
  Status StartScheduleReminderJob(int64_t interval);
  void StopScheduleReminderJob();
  // {"running"}
  base::Json ScheduleReminderJobStatus() const;

  // ---- for the other services ----
  // A schedule client over the signed-in cloud request.
  schedule::Service scheduleService() const;
  // What the "schedule" tool of an agent build is made from.
  tools::schedule::ScheduleToolDeps ToolDeps();
  schedule::ReminderJob& Job() { return *job_; }

 private:
  AccountService& account_;
  McpService& mcp_;
  ScheduleServiceDeps deps_;
  std::unique_ptr<schedule::ReminderJob> job_;
};

}  // namespace kelvanto::app
