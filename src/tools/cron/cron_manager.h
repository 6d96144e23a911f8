#pragma once
// Named time-triggered jobs of one agent build, in memory only, and the "cron" tool over
// them. A job that fires writes one log record ("cron job executed") and nothing else.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/cron/scheduler.h"
#include "tools/tool.h"

namespace kelvanto::tools::cron {

class CronManager {
 public:
  // The system clock, a thread per run.
  CronManager();
  CronManager(std::shared_ptr<WaitableClock> clock, JobRunner runner);

  // Logs "cron scheduler started".
  void Start();
  // Stops the scheduler without waiting for running jobs; logs "cron scheduler stopped". A
  // stopped manager is not started again: the next agent build makes a new one.
  void Stop();

  // Adds fn under the identifier. A spec the parser refuses gives "add cron job <id>: <why>"
  // and leaves the jobs as they were. An identifier already in use is replaced: its earlier
  // job is removed from the scheduler, so nothing runs without a way to remove it.
  Status AddJob(const std::string& id, std::string_view spec, std::function<void()> fn);
  // An unknown identifier is ignored.
  void RemoveJob(std::string_view id);
  // The identifiers, in name order.
  std::vector<std::string> ListJobs() const;

  // The scheduler (for tests that drive a manual clock).
  const CronScheduler& scheduler() const { return scheduler_; }

 private:
  mutable std::shared_mutex mu_;
  CronScheduler scheduler_;
  std::map<std::string, CronScheduler::EntryID, std::less<>> jobs_;
};

// A manager with the system clock, not yet started.
std::shared_ptr<CronManager> NewCronManager();

// What a fired job does, told to the model in the tool's description and in every "add"
// result: a job reaches nobody, so the model must not promise the user a reminder with it.
inline constexpr std::string_view kFiredJobNote =
    "A job that fires only writes a line to the application log: nothing is shown to the user and no message is "
    "sent. Jobs are lost when the application restarts or its settings are saved. Do not use this tool for "
    "reminders.";

// The "cron" tool: actions "list", "add" and "remove".
class CronTool : public Tool {
 public:
  explicit CronTool(std::shared_ptr<CronManager> manager) : manager_(std::move(manager)) {}
  std::string Description() const override {
    return "Manage scheduled tasks: list, add, remove cron jobs. " + std::string(kFiredJobNote);
  }
  // "list": the identifiers as an array; "add": {"status": "added", "jobId", "note"}; "remove":
  // {"status": "removed", "jobId"} whether or not it existed. Errors: the "add cron job"
  // error, and "unknown cron action: <action>".
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
  std::string Name() const override { return "cron"; }
  Json Schema() const override;

 private:
  std::shared_ptr<CronManager> manager_;
};

}  // namespace kelvanto::tools::cron
