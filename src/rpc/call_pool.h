#pragma once
// Worker threads for the page's calls. Calls run concurrently and some last long (a chat
// turn streams for minutes), so the pool starts another thread whenever every worker is
// busy, up to a cap; beyond it calls wait in order. Idle workers above the minimum end.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvanto::rpc {

class CallPool {
 public:
  struct Options {
    size_t min_threads = 2;
    size_t max_threads = 32;
    std::chrono::milliseconds idle_timeout{30000};
  };
  CallPool();
  explicit CallPool(Options options);
  // Waits for the running tasks; queued tasks that have not started are dropped.
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Queues a task; false once Close ran.
  bool Submit(std::function<void()> task);
  // Refuses new tasks and drops queued ones; running tasks go on.
  void Close();
  // Waits until every worker has ended, at most `limit`; true when they all did.
  bool Join(std::chrono::milliseconds limit);

  size_t threads() const;

 private:
  void Work();

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // tasks queued or closing
  std::condition_variable ended_cv_;  // a worker ended
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool closed_ = false;
};

}  // namespace kelvanto::rpc
