/*
 * Runs closures on the thread that called Attach: inline when already there, otherwise as GLib
 * idle sources. One mutex-guarded state holds the owner, the ended flag and the callers blocked in
 * Call, so Detach can release them once no loop will run their work.
 */
#include "shell/gtk_thread.h"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace kelvanto::shell::gtk_thread {
namespace {

struct Waiting {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ran = false;
};

struct State {
  std::mutex mu;
  std::thread::id owner;
  bool attached = false;
  bool ended = false;
  std::set<std::shared_ptr<Waiting>> waiting;
};

State& state() {
  static State s;
  return s;
}

struct Posted {
  std::function<void()> fn;
};

gboolean RunPosted(gpointer data) {
  std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
  posted->fn();
  return G_SOURCE_REMOVE;
}

}  // namespace

void Attach() {
  std::lock_guard lock(state().mu);
  state().owner = std::this_thread::get_id();
  state().attached = true;
  state().ended = false;
}

void Detach() {
  std::set<std::shared_ptr<Waiting>> waiting;
  {
    std::lock_guard lock(state().mu);
    state().ended = true;
    // Takes the waiters out so they are woken without the state lock; that lock and a waiter's own
    // are never held together, which rules out a lock-order deadlock.
    waiting.swap(state().waiting);
  }
  for (const auto& w : waiting) {
    std::lock_guard lock(w->mu);
    w->done = true;
    w->cv.notify_all();
  }
}

bool IsCurrent() {
  std::lock_guard lock(state().mu);
  return state().attached && state().owner == std::this_thread::get_id();
}

bool Post(std::function<void()> fn) {
  if (IsCurrent()) {
    fn();
    return true;
  }
  {
    std::lock_guard lock(state().mu);
    if (state().ended) return false;
  }
  g_idle_add_full(G_PRIORITY_HIGH_IDLE, RunPosted, new Posted{std::move(fn)}, nullptr);
  return true;
}

bool Call(std::function<void()> fn) {
  // Queuing here would deadlock: this thread would block on an idle source that its own loop has
  // to run.
  if (IsCurrent()) {
    fn();
    return true;
  }
  auto w = std::make_shared<Waiting>();
  {
    std::lock_guard lock(state().mu);
    if (state().ended) return false;
    // Registered under the same lock that checks ended, so Detach either finds this waiter or has
    // already made Call return false.
    state().waiting.insert(w);
  }
  g_idle_add_full(G_PRIORITY_HIGH_IDLE, RunPosted, new Posted{[w, fn = std::move(fn)] {
                    {
                      // The caller gave up (the loop ended): what fn refers to may be gone.
                      std::lock_guard lock(w->mu);
                      if (w->done) return;
                    }
                    fn();
                    {
                      std::lock_guard lock(w->mu);
                      w->ran = true;
                      w->done = true;
                    }
                    w->cv.notify_all();
                    std::lock_guard lock(state().mu);
                    state().waiting.erase(w);
                  }},
                  nullptr);
  std::unique_lock lock(w->mu);
  // The predicate also covers work finished before the wait began. When Detach sets done first,
  // ran stays false and Call reports failure.
  w->cv.wait(lock, [&] { return w->done; });
  return w->ran;
}

}  // namespace kelvanto::shell::gtk_thread
