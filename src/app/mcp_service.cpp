#include "app/mcp_service.h"

#include "mcp/test_server.h"
#include "rpc/binder.h"

namespace kelvanto::app {

void McpService::Register(rpc::Bindings& b) { rpc::Bind(b, "TestMcpServer", this, &McpService::TestMcpServer); }

Result<base::Json> McpService::TestMcpServer(std::string_view name, const base::Json& config_object) {
  return mcp::TestServer(lifetime_, std::string(name), config_object);
}

}  // namespace kelvanto::app
