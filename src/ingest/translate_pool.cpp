/*
 * Worker threads draw positions from a counter shared under one mutex, while the work itself runs
 * outside the lock. The first error stored there stops the hand-out and cancels the child context
 * that the other works see. The calling thread joins the workers before it reads the outcome.
 */
#include "ingest/translate_pool.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kelvanto::ingest {

Status runTranslationPool(const Context& task_ctx, size_t n, int workers,
                          const std::function<Status(size_t position, const Context& ctx)>& work) {
  if (n == 0) return Ok();
  auto [ctx, cancel] = task_ctx.WithCancel();
  std::mutex mu;
  std::optional<Error> first;
  size_t next = 0;
  auto worker = [&, ctx = ctx, cancel = cancel] {
    for (;;) {
      size_t position = 0;
      {
        std::lock_guard lock(mu);
        if (first || next >= n || ctx.Done()) return;
        position = next++;
      }
      Status s = work(position, ctx);
      if (!s) {
        std::lock_guard lock(mu);
        if (!first) {
          first = s.error();
          cancel();
        }
      }
    }
  };
  const size_t count = std::min(n, static_cast<size_t>(std::max(workers, 1)));
  {
    std::vector<std::jthread> threads;
    threads.reserve(count);
    for (size_t i = 0; i < count; ++i) threads.emplace_back(worker);
  }
  // Leaving the scope above joined every thread, so first and next are read without the lock from
  // here.
  cancel();
  if (first) return std::unexpected(*first);
  if (next < n) {
    if (Status s = task_ctx.Err(); !s) return s;
    return Err("context canceled");
  }
  return Ok();
}

}  // namespace kelvanto::ingest
