#pragma once
// Threading helpers of the application object: records published as whole snapshots, the
// background threads it starts, and the interruptible wait they use.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace kelvanto::app {

// A record that is replaced whole and read from any thread. Readers take the current
// pointer once and keep using that object; a writer builds a new one and swaps it in, so
// nobody ever sees a record while it changes.
template <class Ptr>
class Published {
 public:
  Ptr Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Store(Ptr value) {
    Ptr old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(value_, std::move(value));
    }
    // The old record is released outside the lock: its destructor may be long.
  }

 private:
  mutable std::mutex mu_;
  Ptr value_;
};

// Waits for the duration; false when the stop token was triggered first.
using Waiter = std::function<bool(std::stop_token, std::chrono::milliseconds)>;
bool WaitOrStop(std::stop_token stop, std::chrono::milliseconds duration);

// Threads that must not outlive their owner: each runs with a stop token; the destructor
// asks them all to stop and joins them. Finished threads are reaped when new ones start.
class BackgroundThreads {
 public:
  BackgroundThreads() = default;
  ~BackgroundThreads() { StopAndJoin(); }
  BackgroundThreads(const BackgroundThreads&) = delete;
  BackgroundThreads& operator=(const BackgroundThreads&) = delete;

  // Runs fn on a thread of its own; does nothing once StopAndJoin has run.
  void Spawn(std::function<void(std::stop_token)> fn);
  // Stops and joins every thread. Must not be called from one of them.
  void StopAndJoin();

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<Entry> threads_;
};

}  // namespace kelvanto::app
