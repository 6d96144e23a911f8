#pragma once
// One-shot callbacks after a delay: the flush timer of a turn's event emitter and the
// heartbeat of its stream-state file. Code that arms timers takes a Scheduler, so its tests
// advance a ManualScheduler by hand instead of waiting.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace kelvanto::stream {

class Scheduler {
 public:
  using TaskId = uint64_t;
  virtual ~Scheduler() = default;
  // Runs `fn` once, about `delay` from now, on a thread of the scheduler.
  virtual TaskId After(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Drops a pending task. False when it already ran, is running or is unknown. Never waits,
  // so a task may cancel itself or its successor.
  virtual bool Cancel(TaskId id) = 0;
};

// One worker thread; tasks run there one at a time, earliest deadline first (ties in the
// order they were armed). The destructor drops pending tasks and waits for a running one,
// so it must not run on the worker itself.
class ThreadScheduler final : public Scheduler {
 public:
  ThreadScheduler();
  ~ThreadScheduler() override;
  ThreadScheduler(const ThreadScheduler&) = delete;
  ThreadScheduler& operator=(const ThreadScheduler&) = delete;

  TaskId After(std::chrono::milliseconds delay, std::function<void()> fn) override;
  bool Cancel(TaskId id) override;

 private:
  using Clock = std::chrono::steady_clock;
  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  TaskId next_ = 1;
  // (deadline, id) -> task; ids grow, so equal deadlines keep their arming order.
  std::map<std::pair<Clock::time_point, TaskId>, std::function<void()>> tasks_;
  std::jthread worker_;  // last: it stops and joins before the queue goes away
};

// A scheduler whose time moves only when a test calls Advance. Tasks run on the thread that
// calls Advance, outside the scheduler's lock, so they may arm and cancel tasks.
class ManualScheduler final : public Scheduler {
 public:
  TaskId After(std::chrono::milliseconds delay, std::function<void()> fn) override;
  bool Cancel(TaskId id) override;

  // Moves time forward by `d`, running every task that falls due on the way in deadline
  // order, tasks armed meanwhile included.
  void Advance(std::chrono::milliseconds d);
  // Tasks armed and not yet run or cancelled.
  size_t Pending() const;
  std::chrono::milliseconds Now() const;

 private:
  mutable std::mutex mu_;
  std::chrono::milliseconds now_{0};
  TaskId next_ = 1;
  std::map<std::pair<std::chrono::milliseconds, TaskId>, std::function<void()>> tasks_;
};

}  // namespace kelvanto::stream
