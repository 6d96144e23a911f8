#pragma once
// The background processes the agent's tools start: one registry for the whole application,
// shared by every agent build, stopped by owner when a chat stops and all at shutdown.
#include <memory>

#include "app/service.h"
#include "tools/process/registry.h"

namespace kelvanto::app {

class ProcessService final : public Service {
 public:
  ProcessService() : registry_(std::make_shared<tools::process::ProcessRegistry>()) {}
  void Register(rpc::Bindings&) override {}
  // Stops every process and waits for each to end.
  void Stop(const Context& ctx) override;

  const std::shared_ptr<tools::process::ProcessRegistry>& Registry() const { return registry_; }
  // Stops the processes a turn started (its owner: "botId:sessionId").
  void StopByOwner(const std::string& owner, bool force) { (void)registry_->StopByOwner(owner, force); }
  // Shutdown: stops every process and waits for each to end.
  void StopAll() { (void)registry_->StopAll(true); }

 private:
  std::shared_ptr<tools::process::ProcessRegistry> registry_;
};

}  // namespace kelvanto::app
