/*
 * Runs delayed callbacks from a map ordered by deadline and then by task number, either on a
 * worker thread or when Advance moves a counter. Both schedulers take a due task out of the map
 * under the lock and call it with the lock released, so a callback can arm or cancel tasks itself.
 * Once taken out, a task can no longer be cancelled.
 */
#include "stream/scheduler.h"

#include <algorithm>

namespace kelvanto::stream {

namespace {

template <class Map, class Id>
bool EraseById(Map& tasks, Id id) {
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const auto& e) { return e.first.second == id; });
  if (it == tasks.end()) return false;
  tasks.erase(it);
  return true;
}

}  // namespace

ThreadScheduler::ThreadScheduler() : worker_([this](std::stop_token stop) { Run(stop); }) {}

ThreadScheduler::~ThreadScheduler() {
  worker_.request_stop();
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

Scheduler::TaskId ThreadScheduler::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  TaskId id = next_++;
  tasks_.emplace(std::make_pair(Clock::now() + delay, id), std::move(fn));
  // The new task may be due before the one the worker is waiting for.
  cv_.notify_all();
  return id;
}

bool ThreadScheduler::Cancel(TaskId id) {
  std::lock_guard lock(mu_);
  // A turn holds one or two tasks at a time, so a scan is cheaper than a second index.
  return EraseById(tasks_, id);
}

void ThreadScheduler::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (tasks_.empty()) {
      cv_.wait(lock, stop, [&] { return !tasks_.empty(); });
      continue;
    }
    auto deadline = tasks_.begin()->first.first;
    if (Clock::now() < deadline) {
      // Wakes early when an earlier task is armed or this one is cancelled.
      cv_.wait_until(lock, stop, deadline, [&] { return tasks_.empty() || tasks_.begin()->first.first != deadline; });
      // Goes round again rather than running the task: the queue may have changed while the wait
      // had the lock released.
      continue;
    }
    std::function<void()> fn = std::move(tasks_.begin()->second);
    tasks_.erase(tasks_.begin());
    lock.unlock();
    fn();
    fn = nullptr;  // captured state goes before the lock is taken again
    lock.lock();
  }
}

Scheduler::TaskId ManualScheduler::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  TaskId id = next_++;
  tasks_.emplace(std::make_pair(now_ + std::max(delay, std::chrono::milliseconds(0)), id), std::move(fn));
  return id;
}

bool ManualScheduler::Cancel(TaskId id) {
  std::lock_guard lock(mu_);
  return EraseById(tasks_, id);
}

void ManualScheduler::Advance(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  const auto until = now_ + d;
  while (!tasks_.empty() && tasks_.begin()->first.first <= until) {
    // Time stops at the task's deadline, so what it arms counts from there: advancing from 49 by
    // 40 runs a task due at 50, then one it arms for 30 later at 80, and ends at 89.
    now_ = std::max(now_, tasks_.begin()->first.first);
    std::function<void()> fn = std::move(tasks_.begin()->second);
    tasks_.erase(tasks_.begin());
    lock.unlock();
    fn();
    lock.lock();
  }
  now_ = until;
}

size_t ManualScheduler::Pending() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

std::chrono::milliseconds ManualScheduler::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

}  // namespace kelvanto::stream
