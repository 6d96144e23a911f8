/*
 * Looks up bound methods by name and runs them, reads their arguments, and hands events to the
 * attached sinks. A call turns each failure, a thrown exception included, into an error result, so
 * nothing is thrown at the caller from a handler. The table and the hub each have a lock, which is
 * held for lookups and copies but not while a handler or sink runs.
 */
#include "app/bindings.h"

#include <exception>

namespace kelvanto::app {

void Bindings::Bind(std::string name, Handler handler) {
  std::unique_lock lock(mu_);
  handlers_[std::move(name)] = std::move(handler);
}

Result<Json> Bindings::Call(std::string_view name, const Json& args) const {
  Handler handler;
  {
    std::shared_lock lock(mu_);
    auto it = handlers_.find(name);
    if (it == handlers_.end()) return Err("unknown method: {}", name);
    // Copied so that the handler runs without the lock: it may take long or bind methods itself,
    // and a rebinding meanwhile does not destroy the one running.
    handler = it->second;
  }
  // Checked after the lookup, so a call with both an unknown name and bad arguments reports the
  // name.
  if (!args.is_array()) return Err("arguments must be an array");
  try {
    return handler(args);
  } catch (const std::exception& e) {
    return Err("{}", e.what());
  } catch (...) {
    return Err("method {} failed", name);
  }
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

namespace {
const Json& NullJson() {
  // Static, because ArgJson returns a reference that has to outlive the call.
  static const Json null_value;
  return null_value;
}
}  // namespace

const Json& ArgJson(const Json& args, size_t i) {
  if (!args.is_array() || i >= args.size()) return NullJson();
  return args[i];
}

Result<std::string> ArgString(const Json& args, size_t i) {
  std::string out;
  // Error texts count from 1: index 0 is reported as "argument 1".
  KV_TRY(base::DecodeJson(ArgJson(args, i), out, fmt::format("argument {}", i + 1)));
  return out;
}

Result<int64_t> ArgInt(const Json& args, size_t i) {
  int64_t out = 0;
  KV_TRY(base::DecodeJson(ArgJson(args, i), out, fmt::format("argument {}", i + 1)));
  return out;
}

Result<bool> ArgBool(const Json& args, size_t i) {
  bool out = false;
  KV_TRY(base::DecodeJson(ArgJson(args, i), out, fmt::format("argument {}", i + 1)));
  return out;
}

EventHub::SinkId EventHub::Attach(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(mu_);
  SinkId id = next_++;
  sinks_[id] = std::move(sink);
  return id;
}

void EventHub::Detach(SinkId id) {
  std::lock_guard lock(mu_);
  sinks_.erase(id);
}

void EventHub::Emit(std::string_view event, const Json& payload) {
  std::vector<std::shared_ptr<EventSink>> sinks;
  {
    std::lock_guard lock(mu_);
    // The copied pointers keep a sink alive if it is detached during the round; it may then still
    // get this event once.
    for (const auto& [id, sink] : sinks_) sinks.push_back(sink);
  }
  // Outside the lock: a sink may block briefly (a socket write) or detach itself.
  for (const auto& sink : sinks) sink->Emit(event, payload);
}

}  // namespace kelvanto::app
