#pragma once
// KV_REPO_TOOL(Type, "name") declares a repository tool: a Tool whose description, schema and
// execution its .cpp file defines.
#include "tools/tool.h"

#define KV_REPO_TOOL(Type, name)                                              \
  class Type : public Tool {                                                  \
   public:                                                                    \
    std::string Description() const override;                                 \
    Result<Json> Execute(const Context& ctx, const Json& args) const override; \
    std::string Name() const override { return name; }                        \
    Json Schema() const override;                                             \
  }
