#pragma once
// The MCP servers of the user's configuration, as the page reaches them. For now it answers
// the trial of one server configuration in a manager of its own.
#include <string>

#include "app/service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::app {

class McpService final : public Service {
 public:
  // `lifetime`: the application's context; servers started for the page run under it, not
  // under the call that asked.
  explicit McpService(Context lifetime) : lifetime_(std::move(lifetime)) {}
  void Register(rpc::Bindings& b) override;

  // ---- bound methods ----
  // {"error"} | {"tools", "status"} | {"tools": []}; the servers it starts are stopped again.
  Result<base::Json> TestMcpServer(std::string_view name, const base::Json& config_object);

 private:
  Context lifetime_;
};

}  // namespace kelvanto::app
