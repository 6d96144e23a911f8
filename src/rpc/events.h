#pragma once
// Events the application emits for the user interface, fanned out to every attached sink
// (the window's page, each connected client of the headless host).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/json_fwd.h"

namespace kelvanto::rpc {

using base::Json;

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(std::string_view event, const Json& payload) = 0;
};

class EventHub : public EventSink {
 public:
  using SinkId = uint64_t;
  SinkId Attach(std::shared_ptr<EventSink> sink);
  void Detach(SinkId id);
  void Emit(std::string_view event, const Json& payload) override;

 private:
  std::mutex mu_;
  SinkId next_ = 1;
  std::map<SinkId, std::shared_ptr<EventSink>> sinks_;
};

}  // namespace kelvanto::rpc
