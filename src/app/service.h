#pragma once
// A service owns one concern of the application (configuration, models and agent, logs,
// window, …): its state, its bound methods and its part of the start-up, shutdown and user
// switch sequences. The App keeps the services in one ordered list: start-up runs Start in
// list order, shutdown runs Stop in reverse, and a user switch runs OnUserSwitch in list
// order. A step that logs does so itself, with the record the sequence has always had.
//
// Adding a service: a file pair with the class, and one line in App's list (app.cpp) at the
// place its start and stop belong.
#include <string_view>

#include "base/context.h"
#include "rpc/bindings.h"

namespace kelvanto::app {

class Service {
 public:
  virtual ~Service() = default;
  // Binds the service's methods: one rpc::Bind line per method.
  virtual void Register(rpc::Bindings& bindings) = 0;
  // Its start-up step; the services listed before it have started.
  virtual void Start(const Context& /*ctx*/) {}
  // Its shutdown step; the services listed after it have stopped and no bound call runs.
  virtual void Stop(const Context& /*ctx*/) {}
  // The current user became `user`: its configuration is live; follow it (files, stores).
  virtual void OnUserSwitch(const Context& /*ctx*/, std::string_view /*user*/) {}
};

}  // namespace kelvanto::app
