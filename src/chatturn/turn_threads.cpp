#include "chatturn/turn_threads.h"

#include <algorithm>

#include "base/memory.h"

namespace kelvanto::chatturn {

bool TurnThreads::Spawn(std::function<void()> fn) {
  std::vector<std::thread> finished;
  std::unique_lock lock(mu_);
  if (closed_) return false;
  // Threads that ended are joined here, so the list stays as long as the running ones.
  auto ended = std::stable_partition(threads_.begin(), threads_.end(), [](const Entry& e) { return !e.done->load(); });
  for (auto it = ended; it != threads_.end(); ++it) finished.push_back(std::move(it->thread));
  threads_.erase(ended, threads_.end());

  auto done = std::make_shared<std::atomic<bool>>(false);
  ++running_;
  threads_.push_back(Entry{done, std::thread([this, done, fn = std::move(fn)]() mutable {
                             fn();
                             fn = nullptr;  // what it holds goes before the end is signalled
                             // A turn reads, builds and parses megabytes; give them back.
                             base::MemoryRelief::NoteWork();
                             std::lock_guard end_lock(mu_);
                             done->store(true);
                             --running_;
                             idle_.notify_all();
                           })});
  lock.unlock();
  for (std::thread& t : finished) t.join();
  return true;
}

void TurnThreads::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool TurnThreads::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [&] { return running_ == 0; });
}

void TurnThreads::JoinAll() {
  std::vector<Entry> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.swap(threads_);
  }
  for (Entry& e : all) {
    if (e.thread.joinable()) e.thread.join();
  }
}

}  // namespace kelvanto::chatturn
