/*
 * Builds contexts as a chain of shared nodes, each child holding its parent. Cancellation travels
 * down through stop sources: value and deadline children share the parent's source, while a
 * cancellable child gets its own, linked to the parent's. The deadline is copied into each child
 * at creation, so checking it needs no walk, whereas a value lookup climbs the chain. A node is
 * filled in before a Context wraps it; after that only its stop state changes.
 */
#include "base/context.h"

#include <condition_variable>
#include <mutex>

namespace kelvanto {

struct Context::State {
  std::shared_ptr<State> parent;
  std::stop_source source;
  // Cancels this context when the parent's source is cancelled.
  std::optional<std::stop_callback<std::function<void()>>> link;
  std::optional<TimePoint> deadline;
  std::string key;
  std::any value;
  bool has_value = false;
};

Context Context::Background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    // Without a stop state the root cannot be cancelled, and Derive sees from stop_possible() that
    // it needs no link to it.
    s->source = std::stop_source(std::nostopstate);
    return s;
  }();
  return Context(root);
}

static std::shared_ptr<Context::State> Derive(const std::shared_ptr<Context::State>& parent,
                                              bool own_source) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  if (!own_source) {
    s->source = parent->source;
    return s;
  }
  // A fresh source, linked so that cancelling the parent cancels the child.
  std::stop_source src;
  s->source = src;
  if (parent->source.stop_possible()) {
    // If the parent is already cancelled, the callback runs during this construction and the child
    // starts cancelled. The lambda holds the stop source, not the node, since a node owning a
    // reference to itself would never be freed.
    s->link.emplace(parent->source.get_token(), std::function<void()>([src]() mutable { src.request_stop(); }));
  }
  return s;
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto s = Derive(state_, true);
  std::stop_source src = s->source;
  return {Context(s), [src]() mutable { src.request_stop(); }};
}

Context Context::WithDeadline(TimePoint deadline) const {
  auto s = Derive(state_, false);
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  return Context(s);
}

// now + d, held at the clock's ends instead of overflowing (nanoseconds::max() means "forever").
static Context::TimePoint AddSaturated(Context::TimePoint now, std::chrono::nanoseconds d) {
  using TP = Context::TimePoint;
  auto dd = std::chrono::duration_cast<Context::Clock::duration>(d);
  // Compares against the limit less dd, because now + dd could itself overflow. On a nanosecond
  // clock at 100 with d = nanoseconds::max(), the limit less dd is 0, and 100 > 0 gives TP::max().
  if (dd > std::chrono::nanoseconds::zero() && now > TP::max() - dd) return TP::max();
  if (dd < std::chrono::nanoseconds::zero() && now < TP::min() - dd) return TP::min();
  return now + dd;
}

Context Context::WithTimeout(std::chrono::nanoseconds timeout) const {
  return WithDeadline(AddSaturated(Clock::now(), timeout));
}

Context Context::WithValue(std::string key, std::any value) const {
  auto s = Derive(state_, false);
  s->key = std::move(key);
  s->value = std::move(value);
  s->has_value = true;
  return Context(s);
}

const std::any* Context::FindValue(std::string_view key) const {
  for (const State* s = state_.get(); s; s = s->parent.get()) {
    // The nearest match ends the search whatever its type, so a newer value of another type hides
    // an older one from Value<T>.
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

bool Context::Done() const { return !Err().has_value(); }

Status Context::Err() const {
  // Tested before the deadline, so a context that is both cancelled and past its deadline reports
  // the cancellation.
  if (state_->source.stop_requested()) return ErrKind(ErrorKind::kCanceled, "context canceled");
  if (state_->deadline && Clock::now() >= *state_->deadline)
    return ErrKind(ErrorKind::kDeadline, "context deadline exceeded");
  return Ok();
}

std::optional<Context::TimePoint> Context::Deadline() const { return state_->deadline; }

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

bool Context::SleepFor(std::chrono::nanoseconds d) const {
  auto until = AddSaturated(Clock::now(), d);
  bool cut_by_deadline = false;
  if (state_->deadline && *state_->deadline < until) {
    until = *state_->deadline;
    cut_by_deadline = true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = StopToken();
  // The predicate stays false, so a spurious wake-up goes back to waiting; the wait ends at
  // `until` or on a stop request.
  bool stopped = cv.wait_until(lock, token, until, [] { return false; });
  (void)stopped;
  if (token.stop_requested()) return false;
  // With a deadline 1s away and d = 5s, the wait lasts 1s and the result is false, because the
  // context ended before the full sleep.
  return !cut_by_deadline;
}

}  // namespace kelvanto
