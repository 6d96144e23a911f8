#pragma once
// The threads of the chat turns and of their post-turn summaries. Shutdown waits a bounded
// time for them after stopping the turns, so nothing writes after the stores close; the
// owner's destructor joins them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvanto::chatturn {

class TurnThreads {
 public:
  TurnThreads() = default;
  ~TurnThreads() { JoinAll(); }
  TurnThreads(const TurnThreads&) = delete;
  TurnThreads& operator=(const TurnThreads&) = delete;

  // Runs fn on a thread of its own; false (and fn not run) once closed. May be
  // called from one of the threads.
  bool Spawn(std::function<void()> fn);
  // Refuses new threads; the running ones go on.
  void Close();
  // True once no thread runs; false when `timeout` passed first.
  bool WaitIdle(std::chrono::milliseconds timeout);
  // Refuses new threads and joins every one. Must not be called from one of them.
  void JoinAll();

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;
  bool closed_ = false;
  std::vector<Entry> threads_;
};

}  // namespace kelvanto::chatturn
