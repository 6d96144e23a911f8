#include "ingest/translation_tasks.h"

#include <thread>

#include "base/log.h"

namespace kelvanto::ingest {

TranslationTasks::TranslationTasks(std::chrono::milliseconds wait_bound) : bound_(wait_bound) {
  std::tie(root_, cancel_) = Context::Background().WithCancel();
}

TranslationTasks::~TranslationTasks() { (void)CancelAll(); }

void TranslationTasks::Start(std::function<void(const Context& ctx)> task) {
  Context ctx = [&] {
    std::lock_guard lock(rootMu_);
    return root_;
  }();
  {
    std::lock_guard lock(state_->mu);
    ++state_->running;
  }
  std::thread([state = state_, ctx = std::move(ctx), task = std::move(task)]() mutable {
    task(ctx);
    // What the task holds (its library among it) goes before it counts as ended, so a
    // closing library is never released on this thread after the wait returned.
    task = nullptr;
    std::lock_guard lock(state->mu);
    --state->running;
    state->cv.notify_all();
  }).detach();
}

bool TranslationTasks::CancelAll() {
  {
    std::lock_guard lock(rootMu_);
    cancel_();
    std::tie(root_, cancel_) = Context::Background().WithCancel();
  }
  std::unique_lock lock(state_->mu);
  const bool ended = state_->cv.wait_for(lock, bound_, [&] { return state_->running == 0; });
  if (!ended) {
    log::Warn().Int("running", state_->running).Msg("literature translation tasks still running after cancel");
  }
  return ended;
}

void TranslationTasks::WaitIdle() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->running == 0; });
}

int TranslationTasks::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

}  // namespace kelvanto::ingest
