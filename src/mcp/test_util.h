// Helpers shared by the MCP client tests (one copy, so the test files can be compiled together).
#pragma once

#include <string>
#include <utility>

#include "base/json.h"

namespace kelvanto::mcp::testutil {

// The arguments of the test servers' "echo" tool.
inline base::Json EchoArgs(std::string message) { return base::Json{{"message", std::move(message)}}; }

}  // namespace kelvanto::mcp::testutil
