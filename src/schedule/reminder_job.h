#pragma once
// The background job that asks the cloud for due reminders at a fixed interval and tells the
// page about them: every poll sends the whole list ("schedule:reminders"), and a reminder
// not announced before is also sent on its own ("schedule:reminder").
//
//   schedule::ReminderJob job(deps);
//   Status s = job.Start(60);   // "app not ready" / "not logged in" leave a running job alone
//   job.Running();              // true while a job runs
//   job.Stop();                 // later polls stop; a query in progress runs to its end
//   job.Shutdown();             // ends every query and joins every thread
//
// A job polls at once and then at every tick of its ticker; ticks that fall during a poll
// collapse into one poll right after it, so polls never overlap. A token error refreshes the
// sign-in once (under the job's context, so a stop ends it) and asks once more.
//
// The set of announced reminders belongs to this object, not to one job: stops, starts and
// user switches keep it; a key is forgotten 72 hours after its first announcement.
//
// Thread safety: every method may be called from any thread, except Shutdown and the
// destructor from the job's own callbacks. Starts are serialised, so two starts at once leave
// exactly one job. The lock guarding the running job and the announced set is never held
// during a request, an event or a refresh.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "cloud/token_reporter.h"
#include "schedule/reminders.h"

namespace kelvanto::schedule {

inline constexpr std::string_view kRemindersEvent = "schedule:reminders";
inline constexpr std::string_view kReminderEvent = "schedule:reminder";
inline constexpr int64_t kDefaultReminderIntervalSeconds = 60;

struct ReminderJobDeps {
  // The application's context: the reminders query runs under it, so a stop does not cut a
  // query short; the job's own context (waits, refresh) is a child of it.
  Context lifetime = Context::Background();
  // Whether the application has started (events go out only then; a start before fails).
  std::function<bool()> app_ready;
  // The current access token; blank: nobody is signed in.
  std::function<std::string()> access_token;
  // The reminders query.
  std::function<Result<Json>(const Context&)> reminders;
  // Renews the access token (one refresh).
  std::function<Status(const Context&)> refresh;
  // Whether an error means an expired or invalid access token (default: the cloud envelope's
  // codes 10010 and 10011).
  std::function<bool(const Error&)> is_token_error;
  // Sends one event to the page.
  std::function<void(std::string_view event, const Json& payload)> emit;
  // The source of "sent_at" and of the announced times (null: the system clock).
  const base::Clock* clock = nullptr;
  // Makes the ticker of a job with the given interval (null: a real interval ticker).
  std::function<std::unique_ptr<cloud::Ticker>(std::chrono::seconds interval)> make_ticker;
};

class ReminderJob {
 public:
  explicit ReminderJob(ReminderJobDeps deps);
  ~ReminderJob();  // Shutdown
  ReminderJob(const ReminderJob&) = delete;
  ReminderJob& operator=(const ReminderJob&) = delete;

  // StartScheduleReminderJob: replaces a running job; 0 or less means 60 s.
  Status Start(int64_t interval_seconds);
  // stopScheduleReminderJob: ends the running job, if any.
  void Stop();
  bool Running() const;
  // Stops the job, ends the query in progress and joins every job thread. Later starts fail.
  void Shutdown();

  // One poll, as the job runs it (exposed for the job's loop and tests).
  Status Poll(const Context& job_ctx);
  // How many announced keys are remembered.
  size_t SeenCount() const;

 private:
  struct Run;
  void runLoop(Run* run);
  // Stop without taking startMu_ (Start holds it).
  void stopRunning();
  void reap(bool all);
  base::SysTime now() const;

  ReminderJobDeps deps_;
  Context queries_ = Context::Background();  // child of the lifetime; cancelled by Shutdown
  std::function<void()> cancelQueries_;
  std::mutex startMu_;                  // one start at a time
  mutable std::mutex mu_;               // running_, retired_, seen_, shutdown_
  std::shared_ptr<Run> running_;
  std::vector<std::shared_ptr<Run>> retired_;  // stopped jobs whose thread may still run
  ReminderSeen seen_;
  bool shutdown_ = false;
};

}  // namespace kelvanto::schedule
