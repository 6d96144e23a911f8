/*
 * Runs background work on stoppable threads and gives it a sleep that a stop cuts short; each
 * start first clears out threads that have returned, and a stop closes the list for good before it
 * signals and joins what the list held.
 */
#include "app/app_threads.h"

#include <condition_variable>

namespace kelvanto::app {

bool WaitOrStop(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate stays false, so a spurious wake-up cannot end the wait early.
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

void BackgroundThreads::Spawn(std::function<void(std::stop_token)> fn) {
  std::vector<Entry> finished;
  {
    std::lock_guard lock(mu_);
    // Read under the lock that StopAndJoin sets it under, so no thread is added after the list was
    // taken.
    if (stopped_) return;
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([fn = std::move(fn), done](std::stop_token stop) {
      fn(stop);
      done->store(true);
    });
    threads_.push_back(Entry{std::move(done), std::move(thread)});
  }
  // `finished` joins its threads here, outside the lock; they have already returned.
}

void BackgroundThreads::StopAndJoin() {
  std::vector<Entry> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    threads = std::move(threads_);
    threads_.clear();
  }
  // Signal them all before the first join, so the threads wind down side by side.
  for (auto& entry : threads) entry.thread.request_stop();
  for (auto& entry : threads) {
    if (entry.thread.joinable()) entry.thread.join();
  }
}

}  // namespace kelvanto::app
