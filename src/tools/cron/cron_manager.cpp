/*
 * Keeps cron jobs by name and offers them to the model as a tool. AddJob parses the spec, gives
 * the schedule to the scheduler and stores the returned entry under the identifier; removal goes
 * back through that map. The map and the scheduler's entries change together under mu_, while
 * listing takes only a shared lock.
 */
#include "tools/cron/cron_manager.h"

#include <mutex>

#include "base/json.h"
#include "base/log.h"

namespace kelvanto::tools::cron {

CronManager::CronManager() : CronManager(nullptr, nullptr) {}

CronManager::CronManager(std::shared_ptr<WaitableClock> clock, JobRunner runner)
    : scheduler_(std::move(clock), std::move(runner)) {}

void CronManager::Start() {
  scheduler_.Start();
  log::Info().Msg("cron scheduler started");
}

void CronManager::Stop() {
  scheduler_.Stop();
  log::Info().Msg("cron scheduler stopped");
}

Status CronManager::AddJob(const std::string& id, std::string_view spec, std::function<void()> fn) {
  std::unique_lock lock(mu_);
  // Parsing comes before any change, so a refused spec for an identifier in use leaves its earlier
  // job running.
  auto schedule = ParseCronSpec(spec);
  if (!schedule) return Wrap(schedule.error(), "add cron job {}", id);
  // The old entry has to go before the map slot is overwritten: the slot holds the only entry
  // number kept here, and without it the old job could no longer be removed.
  if (auto it = jobs_.find(id); it != jobs_.end()) scheduler_.Remove(it->second);
  jobs_[id] = scheduler_.Add(std::move(*schedule), std::move(fn));
  return Ok();
}

void CronManager::RemoveJob(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  scheduler_.Remove(it->second);
  jobs_.erase(it);
}

std::vector<std::string> CronManager::ListJobs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, entry] : jobs_) ids.push_back(id);
  return ids;
}

std::shared_ptr<CronManager> NewCronManager() { return std::make_shared<CronManager>(); }

namespace {

// A missing member and one of another type both give an empty string, so an action of 3 ends as an
// unknown action with empty text.
std::string StringArg(const Json& args, const char* key) {
  const Json* v = base::ExactMember(args, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

Json CronTool::Schema() const {
  return Json{{"type", "object"},
              {"properties",
               {{"action", {{"type", "string"}, {"enum", Json::array({"list", "add", "remove"})}}},
                {"jobId", {{"type", "string"}}},
                {"schedule", {{"type", "string"}}},
                {"message", {{"type", "string"}}}}},
              {"required", Json::array({"action"})}};
}

Result<Json> CronTool::Execute(const Context&, const Json& args) const {
  const std::string action = StringArg(args, "action");
  const std::string id = StringArg(args, "jobId");
  if (action == "list") return Json(manager_->ListJobs());
  if (action == "add") {
    // The identifier is captured by value because the job runs long after this call has returned.
    // A missing jobId is the empty identifier, which is a usable name like the others.
    KV_TRY(manager_->AddJob(id, StringArg(args, "schedule"),
                            [id] { log::Info().Str("jobId", id).Msg("cron job executed"); }));
    return Json{{"status", "added"}, {"jobId", id}, {"note", kFiredJobNote}};
  }
  if (action == "remove") {
    manager_->RemoveJob(id);
    return Json{{"status", "removed"}, {"jobId", id}};
  }
  return Err("unknown cron action: {}", action);
}

}  // namespace kelvanto::tools::cron
