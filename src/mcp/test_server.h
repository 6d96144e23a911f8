#pragma once
// Tries one server configuration in a throw-away manager: starts it, reports what it offers,
// and stops it again on every way out. The application's own manager is never touched.
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/manager.h"

namespace kelvanto::mcp {

// `config_object` holds one server's configuration keys. The answer is {"error": text} when
// the start fails, {"tools": [names], "status": text} when it succeeds, {"tools": []} when
// the manager lists no server; a configuration that does not decode is an error.
Result<Json> TestServer(const Context& app_ctx, const std::string& name, const Json& config_object,
                        ManagerOptions options = {});

}  // namespace kelvanto::mcp
