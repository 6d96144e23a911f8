/*
 * Keeps a list of entries with their next due times and hands each due job to a runner from one
 * scheduling thread. `Add`, `Remove` and `Stop` change the state under `mu_` and notify `cv_`,
 * which ends the wait in `Run` early so that it looks at the entries again. Jobs are handed over
 * with `mu_` released. The default runner gives each run a thread, tracked under a separate mutex
 * and joined later.
 */
#include "tools/cron/scheduler.h"

#include <algorithm>

namespace kelvanto::tools::cron {

namespace {

class RealClock final : public WaitableClock {
 public:
  base::SysTime Now() const override { return base::SystemClock().Now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::optional<base::SysTime> until,
                 const std::function<bool()>& wake) override {
    if (until) {
      cv.wait_until(lock, *until, wake);
    } else {
      cv.wait(lock, wake);
    }
  }
};

}  // namespace

std::shared_ptr<WaitableClock> RealWaitableClock() { return std::make_shared<RealClock>(); }

CronScheduler::CronScheduler(std::shared_ptr<WaitableClock> clock, JobRunner runner)
    : clock_(clock ? std::move(clock) : RealWaitableClock()), runner_(std::move(runner)) {
  // Set in the body because the default needs `this`; the job threads it starts are joined by the
  // destructor.
  if (!runner_) runner_ = [this](std::function<void()> job) { RunOnOwnThread(std::move(job)); };
}

CronScheduler::~CronScheduler() {
  // The scheduling thread has to end first: after that it can start no more job threads, and the
  // list can be joined through.
  Stop();
  std::lock_guard lock(jobs_mu_);
  for (JobThread& j : jobs_) j.thread.join();
}

CronScheduler::EntryID CronScheduler::Add(std::shared_ptr<const Schedule> schedule, std::function<void()> job) {
  std::lock_guard lock(mu_);
  EntryID id = next_id_++;
  // Asked before `schedule` is moved into the entry below; it must not be null.
  std::optional<base::SysTime> next = schedule->Next(clock_->Now());
  entries_.push_back(Entry{id, std::move(schedule), std::move(job), next});
  changed_ = true;
  cv_.notify_all();
  return id;
}

void CronScheduler::Remove(EntryID id) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  changed_ = true;
  cv_.notify_all();
}

void CronScheduler::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { Run(); });
}

void CronScheduler::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    started_ = true;  // never starts after a stop
    cv_.notify_all();
  }
  // Joined after the block has released `mu_`, since `Run` needs that mutex to see `stopping_` and
  // return.
  if (thread_.joinable()) thread_.join();
}

std::optional<base::SysTime> CronScheduler::CheckedThrough() const {
  std::lock_guard lock(mu_);
  return checked_through_;
}

void CronScheduler::Run() {
  std::unique_lock lock(mu_);
  // Times computed before the start would fire every job that came due while stopped.
  for (Entry& e : entries_) e.next = e.schedule->Next(clock_->Now());
  while (!stopping_) {
    const base::SysTime now = clock_->Now();
    std::vector<std::function<void()>> due;
    for (Entry& e : entries_) {
      if (e.next && *e.next <= now) {
        due.push_back(e.job);
        // Counted from `now`, not from the missed time: an every-second job that is five seconds
        // late runs once, not five times.
        e.next = e.schedule->Next(now);
      }
    }
    // Released so that a runner or job may call `Add` or `Remove`. `due` holds copies, so changes
    // to `entries_` do not disturb this loop.
    lock.unlock();
    for (auto& job : due) runner_(std::move(job));
    lock.lock();
    checked_through_ = now;
    std::optional<base::SysTime> wake_at;
    for (const Entry& e : entries_) {
      if (e.next && (!wake_at || *e.next < *wake_at)) wake_at = e.next;
    }
    // Changes made while the lock was released are already in `wake_at`. The lock is held from
    // that scan into the wait, so no later change is lost.
    changed_ = false;
    clock_->WaitUntil(lock, cv_, wake_at, [this] { return stopping_ || changed_; });
  }
}

void CronScheduler::RunOnOwnThread(std::function<void()> job) {
  std::lock_guard lock(jobs_mu_);
  // Threads of runs that have ended are joined here, so they do not pile up.
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    // The flag is set after the job returns, so this join waits only for the thread to finish, not
    // for work.
    if (it->done->load()) {
      it->thread.join();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  jobs_.push_back(JobThread{std::thread([job = std::move(job), done] {
                              job();
                              done->store(true);
                            }),
                            done});
}

}  // namespace kelvanto::tools::cron
