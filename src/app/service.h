#pragma once
// A service owns one concern of the application (configuration, models and agent, logs,
// window, …): its state, its bound methods and its part of the start-up and shutdown
// sequences, which the App runs in a declared order.
#include "rpc/bindings.h"

namespace kelvanto::app {

class Service {
 public:
  virtual ~Service() = default;
  // Binds the service's methods: one rpc::Bind line per method.
  virtual void Register(rpc::Bindings& bindings) = 0;
};

}  // namespace kelvanto::app
