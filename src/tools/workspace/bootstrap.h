#pragma once
// "bootstrap_complete": ends the bot's first-run onboarding by removing "BOOTSTRAP.md".
#include "tools/tool.h"

namespace kelvanto::tools::workspace {

class BootstrapCompleteTool : public Tool {
 public:
  std::string Description() const override;
  // {"status": "ok", "message"}, also when the file was already gone. Arguments are ignored.
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
  std::string Name() const override { return "bootstrap_complete"; }
  Json Schema() const override;
};

}  // namespace kelvanto::tools::workspace
