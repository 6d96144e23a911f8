#pragma once
// Context: cancellation, an optional deadline and typed per-call values, passed down every
// call that may block. Copies share state; derived contexts are cancelled with their parent.
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvanto {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child context and the function that cancels it (and its own children).
  std::pair<Context, std::function<void()>> WithCancel() const;
  // A child whose deadline is the earlier of the parent's and the one given.
  Context WithDeadline(TimePoint deadline) const;
  Context WithTimeout(std::chrono::nanoseconds timeout) const;
  // A child that carries one more value; looked up by key, newest first.
  Context WithValue(std::string key, std::any value) const;

  // The value under the key when it holds a T; nullptr otherwise.
  template <class T>
  const T* Value(std::string_view key) const {
    const std::any* v = FindValue(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // True once cancelled or past the deadline.
  bool Done() const;
  // "context canceled" (kCanceled) or "context deadline exceeded" (kDeadline); Ok when live.
  Status Err() const;
  std::optional<TimePoint> Deadline() const;
  // Cancelled explicitly (not by deadline); use with std::stop_callback to wake a wait.
  std::stop_token StopToken() const;

  // Waits up to the duration; returns false when the context ended first.
  bool SleepFor(std::chrono::nanoseconds d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  const std::any* FindValue(std::string_view key) const;
  std::shared_ptr<State> state_;
};

}  // namespace kelvanto
