#include "base/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kelvanto::base {

namespace {

std::mutex g_installed_mu;
MemoryRelief* g_installed = nullptr;

// Returns free memory held by the allocator to the system; a no-op where the allocator has
// no such call.
void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

void TuneAllocator() {
#if defined(__GLIBC__)
  // Two arenas serve the few threads that allocate at once; more only fragment.
  mallopt(M_ARENA_MAX, 2);
  // A fixed threshold: glibc otherwise raises it after each large free, and the next
  // multi-megabyte buffers (a session file, a request body) stay in the arenas for good.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

MemoryRelief::MemoryRelief(std::chrono::milliseconds quiet)
    : quiet_(quiet), thread_([this](std::stop_token stop) { Run(stop); }) {}

MemoryRelief::~MemoryRelief() {
  {
    std::lock_guard lock(g_installed_mu);
    if (g_installed == this) g_installed = nullptr;
  }
  thread_.request_stop();
  thread_.join();
}

void MemoryRelief::Install() {
  std::lock_guard lock(g_installed_mu);
  g_installed = this;
}

void MemoryRelief::Note() {
  {
    std::lock_guard lock(mu_);
    due_ = std::chrono::steady_clock::now() + quiet_;
  }
  cv_.notify_one();
}

int MemoryRelief::releases() const {
  std::lock_guard lock(mu_);
  return releases_;
}

void MemoryRelief::NoteWork() {
  std::lock_guard lock(g_installed_mu);
  if (g_installed) g_installed->Note();
}

void MemoryRelief::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!due_) {
      cv_.wait(lock, stop, [&] { return due_.has_value(); });
      continue;
    }
    // Each note moves the moment on; release once it passes undisturbed.
    const auto due = *due_;
    if (cv_.wait_until(lock, stop, due, [&] { return *due_ != due; })) continue;
    if (stop.stop_requested()) break;
    due_.reset();
    lock.unlock();
    ReleaseFreeMemory();
    lock.lock();
    ++releases_;
  }
}

}  // namespace kelvanto::base
