/*
 * Looks up a handler by name and runs it under the context of a page's scope, while counting the
 * calls in progress. Two locks split the state: mu_ guards the handler and shape tables, and the
 * tracker's mutex guards the running count and the closed flag. Scopes derive their contexts from
 * the tracker's root, so cancelling the root reaches the calls of every scope. Shutdown relies on
 * this, then waits for the count to reach zero.
 */
#include "rpc/bindings.h"

#include <exception>

#include "base/json.h"
#include "base/log.h"

namespace kelvanto::rpc {

struct Bindings::Tracker {
  Context root = Context::Background();
  std::function<void()> cancel_root;
  mutable std::mutex mu;
  std::condition_variable idle;
  size_t running = 0;
  bool closed = false;
};

Bindings::Bindings() : tracker_(std::make_unique<Tracker>()) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  tracker_->root = std::move(ctx);
  tracker_->cancel_root = std::move(cancel);
}

Bindings::~Bindings() { tracker_->cancel_root(); }

bool Bindings::Bind(std::string name, Handler handler, std::optional<MethodShape> shape) {
  {
    std::unique_lock lock(mu_);
    if (!handlers_.contains(name)) {
      // The shape is stored first because the next line moves the name away.
      if (shape) shapes_[name] = std::move(*shape);
      handlers_.emplace(std::move(name), std::move(handler));
      return true;
    }
  }
  log::Error().Str("method", name).Msg("method bound twice; the first binding stays");
  return false;
}

std::optional<MethodShape> Bindings::Shape(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = shapes_.find(name);
  if (it == shapes_.end()) return std::nullopt;
  return it->second;
}

Result<Json> Bindings::Call(const CallScope& scope, std::string_view name, const Json& args) const {
  Handler handler;
  {
    std::shared_lock lock(mu_);
    auto it = handlers_.find(name);
    if (it == handlers_.end()) return Err("unknown method: {}", name);
    // Copying the handler lets it run without mu_, so a long call does not hold up Bind.
    handler = it->second;
  }
  if (!args.is_array()) return Err("arguments must be an array");
  {
    // The closed check and the increment share one lock with Shutdown: a call is either counted
    // before the flag is set or refused.
    std::lock_guard lock(tracker_->mu);
    if (tracker_->closed) return ErrKind(ErrorKind::kCanceled, "application is shutting down");
    ++tracker_->running;
  }
  // A destructor lowers the count on every way out, including the exceptions caught below.
  struct Done {
    Tracker& t;
    ~Done() {
      std::lock_guard lock(t.mu);
      if (--t.running == 0) t.idle.notify_all();
    }
  } done{*tracker_};
  try {
    return handler(scope.context(), args);
  } catch (const std::exception& e) {
    return Err("{}", e.what());
  } catch (...) {
    return Err("method {} failed", name);
  }
}

Result<Json> Bindings::Call(std::string_view name, const Json& args) const {
  auto scope = OpenScope();
  return Call(*scope, name, args);
}

bool Bindings::Has(std::string_view name) const {
  std::shared_lock lock(mu_);
  return handlers_.find(name) != handlers_.end();
}

std::vector<std::string> Bindings::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(handlers_.size());
  for (const auto& [name, handler] : handlers_) names.push_back(name);
  return names;
}

std::shared_ptr<CallScope> Bindings::OpenScope() const {
  auto [ctx, cancel] = tracker_->root.WithCancel();
  return std::make_shared<CallScope>(std::move(ctx), std::move(cancel));
}

bool Bindings::Shutdown(std::chrono::milliseconds limit) const {
  {
    std::lock_guard lock(tracker_->mu);
    tracker_->closed = true;
  }
  // The mutex is free here because calls ending in response need it to lower the count.
  tracker_->cancel_root();
  std::unique_lock lock(tracker_->mu);
  // With nothing running the predicate already holds, so this returns true at once.
  return tracker_->idle.wait_for(lock, limit, [&] { return tracker_->running == 0; });
}

size_t Bindings::Running() const {
  std::lock_guard lock(tracker_->mu);
  return tracker_->running;
}

namespace {
// One static null gives ArgJson something to refer to that outlives the call.
const Json& NullJson() {
  static const Json null_value;
  return null_value;
}
}  // namespace

// Turns the zero-based index into a position: i = 0 gives "argument 1".
std::string ArgPath(size_t i) { return fmt::format("argument {}", i + 1); }

// The result may point into args, so it must not be kept longer than args.
const Json& ArgJson(const Json& args, size_t i) {
  if (!args.is_array() || i >= args.size()) return NullJson();
  return args[i];
}

Result<std::string> ArgString(const Json& args, size_t i) {
  std::string out;
  KV_TRY(base::DecodeJson(ArgJson(args, i), out, ArgPath(i)));
  return out;
}

Result<int64_t> ArgInt(const Json& args, size_t i) {
  int64_t out = 0;
  KV_TRY(base::DecodeJson(ArgJson(args, i), out, ArgPath(i)));
  return out;
}

Result<bool> ArgBool(const Json& args, size_t i) {
  bool out = false;
  KV_TRY(base::DecodeJson(ArgJson(args, i), out, ArgPath(i)));
  return out;
}

}  // namespace kelvanto::rpc
