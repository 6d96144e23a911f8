#pragma once
// The background translation tasks of the open library. A task runs on its own thread under
// a context that this registry cancels when the library closes (re-open or shutdown), so no
// task outlives the library it writes into; the caller's context never reaches a task.
//
//   TranslationTasks tasks;                  // one per application service
//   tasks.Start([=](const Context& ctx) { ...; });
//   tasks.CancelAll();                       // before the library closes: ≤ the wait bound
//
// Threads: every member may be called from any thread. Task threads are detached; each
// holds what it uses (the library's shared pointer included), so a task that ignores its
// cancellation past the bound still touches nothing freed.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace kelvanto::ingest {

class TranslationTasks {
 public:
  explicit TranslationTasks(std::chrono::milliseconds wait_bound = std::chrono::seconds(2));
  // Cancels what still runs and waits within the bound.
  ~TranslationTasks();
  TranslationTasks(const TranslationTasks&) = delete;
  TranslationTasks& operator=(const TranslationTasks&) = delete;

  // Runs `task` on a thread of its own with the registry's current context.
  void Start(std::function<void(const Context& ctx)> task);
  // Cancels every running task and waits until all have ended or the bound has passed;
  // true when all ended. Tasks started afterwards run under a fresh context.
  bool CancelAll();
  // Waits, without cancelling, until no task runs (tests and benchmarks).
  void WaitIdle();
  int Running() const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  const std::chrono::milliseconds bound_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
  std::mutex rootMu_;
  Context root_ = Context::Background();
  std::function<void()> cancel_;
};

}  // namespace kelvanto::ingest
