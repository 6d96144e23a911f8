/*
 * Carries the page's schedule calls to the signed-in user's cloud account and owns the job that
 * polls for due reminders. The schedule methods build a client on the spot, whose requests go
 * through the account's cloud core. The job is built once, from callbacks into that same core, and
 * is shared by the page, the agent's tool, the user switch and shutdown. A stopped job can be
 * started again; Shutdown is kept for the end of the service.
 */
#include "app/schedule_service.h"

#include "app/account_service.h"
#include "app/mcp_service.h"
#include "base/json.h"
#include "base/log.h"
#include "mcp/catalogue.h"
#include "rpc/binder.h"

namespace kelvanto::app {

using base::Json;

ScheduleService::ScheduleService(AccountService& account, McpService& mcp, rpc::EventSink& events,
                                 ScheduleServiceDeps deps)
    : account_(account), mcp_(mcp), deps_(std::move(deps)) {
  // deps_ is copied from here, not moved, because the bound methods go on using its lifetime
  // context.
  schedule::ReminderJobDeps job;
  job.lifetime = deps_.lifetime;
  job.app_ready = deps_.app_ready;
  // The token is read when the job asks for it, so a refresh or a new sign-in is picked up without
  // rebuilding the job.
  job.access_token = [this] { return account_.Core().currentAccessToken(); };
  job.reminders = [this](const Context& ctx) { return scheduleService().Reminders(ctx); };
  job.refresh = [this](const Context& ctx) { return account_.Core().refreshCurrentCloudToken(ctx); };
  // Holds the sink by reference, so the sink must outlive the job.
  job.emit = [&events](std::string_view event, const Json& payload) { events.Emit(event, payload); };
  job.clock = deps_.clock;
  job.make_ticker = deps_.reminder_ticker;
  // The callbacks use account_ and deps_ through this. job_ is declared after both in the class,
  // so it is destroyed before them.
  job_ = std::make_unique<schedule::ReminderJob>(std::move(job));
}

// Also covers a service destroyed without Stop. After a normal shutdown this is the second call,
// so Shutdown has to bear being repeated.
ScheduleService::~ScheduleService() { job_->Shutdown(); }

void ScheduleService::Register(rpc::Bindings& b) {
  // Callers reach the methods by these strings, so renaming one breaks them without a compile
  // error.
  rpc::Bind(b, "ScheduleCreate", this, &ScheduleService::ScheduleCreate);
  rpc::Bind(b, "ScheduleList", this, &ScheduleService::ScheduleList);
  rpc::Bind(b, "ScheduleGet", this, &ScheduleService::ScheduleGet);
  rpc::Bind(b, "ScheduleUpdate", this, &ScheduleService::ScheduleUpdate);
  rpc::Bind(b, "ScheduleDelete", this, &ScheduleService::ScheduleDelete);
  rpc::Bind(b, "ScheduleComplete", this, &ScheduleService::ScheduleComplete);
  rpc::Bind(b, "ScheduleReopen", this, &ScheduleService::ScheduleReopen);
  rpc::Bind(b, "ScheduleShare", this, &ScheduleService::ScheduleShare);
  rpc::Bind(b, "ScheduleUnshare", this, &ScheduleService::ScheduleUnshare);
  rpc::Bind(b, "ScheduleSharedList", this, &ScheduleService::ScheduleSharedList);
  rpc::Bind(b, "ScheduleReminders", this, &ScheduleService::ScheduleReminders);
  rpc::Bind(b, "ScheduleMcpServiceStatus", this, &ScheduleService::ScheduleMcpServiceStatus);
  rpc::Bind(b, "StartScheduleReminderJob", this, &ScheduleService::StartScheduleReminderJob);
  rpc::Bind(b, "StopScheduleReminderJob", this, &ScheduleService::StopScheduleReminderJob);
  rpc::Bind(b, "ScheduleReminderJobStatus", this, &ScheduleService::ScheduleReminderJobStatus);
}

void ScheduleService::Stop(const Context&) { job_->Shutdown(); }

// Stop and not Shutdown, since the same job object has to start again for the next user.
void ScheduleService::OnUserSwitch(const Context&, std::string_view) { job_->Stop(); }

schedule::Service ScheduleService::scheduleService() const {
  // Captures the core and not this, so a client handed out may outlive this service, but not the
  // account.
  return schedule::Service([core = &account_.Core()](const Context& ctx, std::string_view method,
                                                      std::string_view path, const Json* body) {
    return core->cloudJSON(ctx, method, path, body);
  });
}

tools::schedule::ScheduleToolDeps ScheduleService::ToolDeps() {
  tools::schedule::ScheduleToolDeps d;
  d.service = scheduleService();
  // The tool steers the same job as the page does. These callbacks hold this, so a tool built from
  // them must not be used after the service is gone.
  d.start_reminder_job = [this](int64_t interval) { return StartScheduleReminderJob(interval); };
  // The bound method returns nothing while the tool expects a Status, so stopping always reports
  // success.
  d.stop_reminder_job = [this]() -> Status {
    StopScheduleReminderJob();
    return Ok();
  };
  return d;
}

// The page's calls run under the application's context: a page that goes away does not cut a
// change short; the request's own time-out ends it.

Result<Json> ScheduleService::ScheduleCreate(const Json& payload) {
  return scheduleService().Create(deps_.lifetime, payload);
}

Result<Json> ScheduleService::ScheduleList(const Json& query) {
  // The page's values are normalised on the way: {"page": "2", "page_size": 50.9} is sent as
  // page=2&page_size=50.
  return scheduleService().List(deps_.lifetime, schedule::QueryFromMap(query));
}

Result<Json> ScheduleService::ScheduleGet(std::string_view id) { return scheduleService().Get(deps_.lifetime, id); }

Result<Json> ScheduleService::ScheduleUpdate(std::string_view id, const Json& payload) {
  return scheduleService().Update(deps_.lifetime, id, payload);
}

Result<Json> ScheduleService::ScheduleDelete(std::string_view id) {
  return scheduleService().Delete(deps_.lifetime, id);
}

Result<Json> ScheduleService::ScheduleComplete(std::string_view id) {
  return scheduleService().Complete(deps_.lifetime, id);
}

Result<Json> ScheduleService::ScheduleReopen(std::string_view id) {
  return scheduleService().Reopen(deps_.lifetime, id);
}

Result<Json> ScheduleService::ScheduleShare(std::string_view id, const Json& payload) {
  return scheduleService().Share(deps_.lifetime, id, payload);
}

Result<Json> ScheduleService::ScheduleUnshare(std::string_view id, std::string_view user_id) {
  return scheduleService().Unshare(deps_.lifetime, id, user_id);
}

Result<Json> ScheduleService::ScheduleSharedList(const Json& query) {
  return scheduleService().SharedList(deps_.lifetime, schedule::QueryFromMap(query));
}

// The same query the job makes, but the answer goes to the caller and no event is emitted, so it
// works with the job stopped.
Result<Json> ScheduleService::ScheduleReminders() { return scheduleService().Reminders(deps_.lifetime); }

Json ScheduleService::ScheduleMcpServiceStatus() const {
  // Asks the MCP service, not the job: this can say "running" while no reminder job runs.
  return mcp_.GetMcpServiceStatus(mcp::kScheduleService);
}

Status ScheduleService::StartScheduleReminderJob(int64_t interval) { return job_->Start(interval); }

void ScheduleService::StopScheduleReminderJob() { job_->Stop(); }

// A snapshot only: another thread may start or stop the job right after the answer is made.
Json ScheduleService::ScheduleReminderJobStatus() const { return Json{{"running", job_->Running()}}; }

}  // namespace kelvanto::app
