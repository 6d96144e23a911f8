#include "rpc/events.h"

#include <vector>

#include "base/json.h"

namespace kelvanto::rpc {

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
    for (const auto& [id, sink] : sinks_) sinks.push_back(sink);
  }
  // Outside the lock: a sink may block briefly (a socket write) or detach itself.
  for (const auto& sink : sinks) sink->Emit(event, payload);
}

}  // namespace kelvanto::rpc
