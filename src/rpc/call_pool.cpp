#include "rpc/call_pool.h"

#include "base/memory.h"

namespace kelvanto::rpc {

CallPool::CallPool() : CallPool(Options{}) {}
CallPool::CallPool(Options options) : options_(options) {}

CallPool::~CallPool() {
  Close();
  // Workers hold no reference to anything but the pool; they must end before it goes.
  std::unique_lock lock(mu_);
  ended_cv_.wait(lock, [&] { return threads_ == 0; });
}

bool CallPool::Submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  queue_.push_back(std::move(task));
  if (idle_ < queue_.size() && threads_ < options_.max_threads) {
    ++threads_;
    std::thread([this] { Work(); }).detach();
  } else {
    cv_.notify_one();
  }
  return true;
}

void CallPool::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
  cv_.notify_all();
}

bool CallPool::Join(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return ended_cv_.wait_for(lock, limit, [&] { return threads_ == 0; });
}

size_t CallPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void CallPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool woke = cv_.wait_for(lock, options_.idle_timeout,
                             [&] { return closed_ || !queue_.empty(); });
    --idle_;
    if (closed_ || (!woke && threads_ > options_.min_threads)) break;
    if (queue_.empty()) continue;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task held before the pool may end
    lock.lock();
    // The last call of a burst: what the calls freed (a session's history read for one page
    // is megabytes) can go back to the system once things are quiet.
    if (queue_.empty() && idle_ + 1 == threads_) base::MemoryRelief::NoteWork();
  }
  --threads_;
  ended_cv_.notify_all();
}

}  // namespace kelvanto::rpc
