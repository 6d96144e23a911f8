#pragma once
// Runs jobs on their schedules: one background thread waits for the next due time and hands
// each due job to the job runner (by default a thread of its own per run).
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/time.h"
#include "tools/cron/cron_spec.h"

namespace kelvanto::tools::cron {

// The scheduler's clock: "now", and waiting until a time on it.
class WaitableClock : public base::Clock {
 public:
  // Called with `lock` held on `cv`'s mutex; returns with it held, once Now() has reached
  // `until` (never, when it is nullopt) or wake() holds. Whoever changes what wake() reads
  // notifies `cv` under that mutex.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         std::optional<base::SysTime> until, const std::function<bool()>& wake) = 0;
};

// The system clock.
std::shared_ptr<WaitableClock> RealWaitableClock();

// Runs one fired job. The default starts a thread per run.
using JobRunner = std::function<void(std::function<void()>)>;

class CronScheduler {
 public:
  using EntryID = int;

  explicit CronScheduler(std::shared_ptr<WaitableClock> clock = nullptr, JobRunner runner = nullptr);
  // Stops the scheduler and waits for job threads still running.
  ~CronScheduler();
  CronScheduler(const CronScheduler&) = delete;
  CronScheduler& operator=(const CronScheduler&) = delete;

  // Adds a job; its first run is the schedule's next time after now.
  EntryID Add(std::shared_ptr<const Schedule> schedule, std::function<void()> job);
  // Removes a job; an unknown entry is ignored. A run already handed to the runner goes on.
  void Remove(EntryID id);

  // Starts the scheduling thread. Only the first call does anything; a stopped scheduler
  // stays stopped.
  void Start();
  // Stops the scheduling thread without waiting for jobs that run.
  void Stop();

  // The clock time up to which due jobs have been handed to the runner (for tests that drive
  // a manual clock); nullopt before the first pass.
  std::optional<base::SysTime> CheckedThrough() const;

 private:
  struct Entry {
    EntryID id;
    std::shared_ptr<const Schedule> schedule;
    std::function<void()> job;
    std::optional<base::SysTime> next;
  };
  struct JobThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Run();
  void RunOnOwnThread(std::function<void()> job);

  std::shared_ptr<WaitableClock> clock_;
  JobRunner runner_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  EntryID next_id_ = 1;
  bool started_ = false;
  bool stopping_ = false;
  bool changed_ = false;
  std::optional<base::SysTime> checked_through_;
  std::thread thread_;

  std::mutex jobs_mu_;
  std::list<JobThread> jobs_;
};

}  // namespace kelvanto::tools::cron
